# `cmake --install`: the programs, the bundles and systemd units for `simhostd run`, under
# CMAKE_INSTALL_PREFIX (DESTDIR honoured):
#   bin/                        simhostd, changerhostd, simhostctl, shelvonx, changermenu, shelvonx-prefs (a link)
#   sbin/                       cnidverify, fixchangernames, changerscan
#   libexec/shelvonx/           what `simhostd init` installs into a system root: the daemon's
#                               bundle, the file-system utilities, the tools, the host's programs
#   lib/shelvonx/               the client library (libDiscwardenClient.so)
#   share/shelvonx/             the file-system bundles' Info.plists and the example changers
#   lib/systemd/system/         simhostd.service (the root SHELVONX_SYSTEM_ROOT) and
#   (SHELVONX_SYSTEMD_UNIT_DIR) simhostd@.service (the root named by the instance), and
#                               changerhostd.service (that root with the machine's changers)
# Targets are installed from here, after every folder has defined its own; a target not built
# in this configuration is left out.
include(GNUInstallDirs)

set(SHELVONX_SYSTEM_ROOT "/var/lib/shelvonx/root" CACHE PATH "System root served by simhostd.service")
# Relative to the prefix, or absolute (a Debian package puts units in /lib/systemd/system).
set(SHELVONX_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING "Where the systemd units are installed")
set(SHELVONX_INSTALL_STAGE_DIR ${CMAKE_INSTALL_LIBEXECDIR}/shelvonx)
set(SHELVONX_INSTALL_DATA_DIR ${CMAKE_INSTALL_DATADIR}/shelvonx)
set(SHELVONX_INSTALL_LIB_DIR ${CMAKE_INSTALL_LIBDIR}/shelvonx)

# Programs that load the client library find it at its installed place. A copy that
# `simhostd init` put into a system root finds it by the absolute path; the installed
# programs also relative to themselves, so that a tree moved as a whole keeps working.
function(shelvonx_install_client_rpath target)
  set(rpath ${CMAKE_INSTALL_PREFIX}/${SHELVONX_INSTALL_LIB_DIR})
  foreach(origin_dir ${SHELVONX_INSTALL_STAGE_DIR} ${CMAKE_INSTALL_BINDIR})
    file(RELATIVE_PATH to_lib ${CMAKE_INSTALL_PREFIX}/${origin_dir} ${CMAKE_INSTALL_PREFIX}/${SHELVONX_INSTALL_LIB_DIR})
    list(APPEND rpath "\$ORIGIN/${to_lib}")
  endforeach()
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${rpath}")
endfunction()

# Targets that `cmake --install` takes from the build: target `installables` builds them alone
# (the Debian package builds that, not the tests).
add_custom_target(installables)
function(shelvonx_installed)
  add_dependencies(installables ${ARGN})
endfunction()

# shelvonx_install_staged(<target> [SUBDIR <dir in the stage>] [ALSO <destination>])
# A program that `simhostd init` installs into a root; ALSO installs it a second time, e.g. into bin/.
function(shelvonx_install_staged target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "SUBDIR;ALSO" "")
  if(NOT TARGET ${target})
    return()
  endif()
  set(destination ${SHELVONX_INSTALL_STAGE_DIR})
  if(arg_SUBDIR)
    set(destination ${destination}/${arg_SUBDIR})
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION ${destination})
  shelvonx_installed(${target})
  if(arg_ALSO)
    install(TARGETS ${target} RUNTIME DESTINATION ${arg_ALSO})
  endif()
endfunction()

# The daemon's bundle: its program, the Info.plist and the resources drawn at build time.
if(TARGET Discwarden)
  shelvonx_install_staged(Discwarden SUBDIR Discwarden.bundle/Contents/MacOS)
  install(FILES ${SHELVONX_STAGE_DIR}/Discwarden.bundle/Contents/Info.plist
          DESTINATION ${SHELVONX_INSTALL_STAGE_DIR}/Discwarden.bundle/Contents)
  install(DIRECTORY ${SHELVONX_STAGE_DIR}/Discwarden.bundle/Contents/Resources
          DESTINATION ${SHELVONX_INSTALL_STAGE_DIR}/Discwarden.bundle/Contents)
endif()

foreach(target TavrinChangerFileSystemUtil TavrinChangerBlankDiskUtil mount_TavrinChangerFileSystem shelvonx)
  if(TARGET ${target})
    shelvonx_install_client_rpath(${target})
  endif()
endforeach()
if(TARGET DiscwardenClient)
  install(TARGETS DiscwardenClient LIBRARY DESTINATION ${SHELVONX_INSTALL_LIB_DIR})
  shelvonx_installed(DiscwardenClient)
endif()
foreach(target TavrinChangerFileSystemUtil TavrinChangerBlankDiskUtil exitstub mount_TavrinChangerFileSystem)
  shelvonx_install_staged(${target})
endforeach()
shelvonx_install_staged(shelvonx ALSO ${CMAKE_INSTALL_BINDIR})
foreach(target cnidverify fixchangernames changerscan)
  shelvonx_install_staged(${target} ALSO ${CMAKE_INSTALL_SBINDIR})
endforeach()
# The contextual-menu plug-in, staged as its bundle, and changermenu, its host (also in bin/ for
# the file managers' menus).
if(TARGET TavrinChangerCM AND TARGET changermenu)
  shelvonx_install_client_rpath(changermenu)
  shelvonx_install_staged(changermenu ALSO ${CMAKE_INSTALL_BINDIR})
  install(TARGETS TavrinChangerCM LIBRARY DESTINATION ${SHELVONX_INSTALL_STAGE_DIR}/TavrinChangerCM.plugin/Contents/MacOS)
  shelvonx_installed(TavrinChangerCM)
  install(FILES ${CMAKE_SOURCE_DIR}/TavrinChangerCM/Info.plist
          DESTINATION ${SHELVONX_INSTALL_STAGE_DIR}/TavrinChangerCM.plugin/Contents)
endif()
# The preference pane's window finds the pane's bundle beside its program (its real place, through
# the link in bin/).
if(TARGET shelvonx-prefs)
  shelvonx_install_client_rpath(shelvonx-prefs)
  install(TARGETS shelvonx-prefs RUNTIME DESTINATION ${SHELVONX_INSTALL_STAGE_DIR})
  shelvonx_installed(shelvonx-prefs)
  install(DIRECTORY ${SHELVONX_STAGE_DIR}/ShelvonX.prefPane DESTINATION ${SHELVONX_INSTALL_STAGE_DIR})
  file(RELATIVE_PATH prefs_from_bin ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
       ${CMAKE_INSTALL_PREFIX}/${SHELVONX_INSTALL_STAGE_DIR}/shelvonx-prefs)
  install(CODE "
    set(link \"\$ENV{DESTDIR}${CMAKE_INSTALL_FULL_BINDIR}/shelvonx-prefs\")
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}${CMAKE_INSTALL_FULL_BINDIR}\")
    file(CREATE_LINK \"${prefs_from_bin}\" \"\${link}\" SYMBOLIC)
    message(STATUS \"Installing: \${link}\")")
endif()
# The host's stand-ins for the machine's programs and the disc file systems' utilities: only
# ever run inside a root.
foreach(target host_mount host_umount host_newfs_hfs host_newfs host_newfs_msdos host_kextload host_cp
               fsutil_hfs fsutil_cd9660 fsutil_udf fsutil_msdos fsutil_fsx
               fsutil_ext2 fsutil_ext3 fsutil_ext4 fsutil_erofs fsutil_squashfs)
  shelvonx_install_staged(${target})
endforeach()

# The bundles' Info.plists keep their places relative to the source tree, where
# `simhostd init` looks for them.
foreach(plist TavrinChangerFileSystemUtil/Info.plist TavrinChangerBlankDiskUtil/Info.plist TavrinChangerCM/Info.plist)
  get_filename_component(dir ${plist} DIRECTORY)
  install(FILES ${CMAKE_SOURCE_DIR}/${plist} DESTINATION ${SHELVONX_INSTALL_DATA_DIR}/${dir})
endforeach()
install(DIRECTORY ${CMAKE_SOURCE_DIR}/simhost/bundles/ DESTINATION ${SHELVONX_INSTALL_DATA_DIR}/simhost/bundles
        FILES_MATCHING PATTERN "Info.plist")
install(DIRECTORY ${CMAKE_SOURCE_DIR}/simhost/examples DESTINATION ${SHELVONX_INSTALL_DATA_DIR})

# The host and its control tool; simhostd finds the stage and the data from its own place.
if(TARGET simhostd)
  file(RELATIVE_PATH stage_from_bin ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
       ${CMAKE_INSTALL_PREFIX}/${SHELVONX_INSTALL_STAGE_DIR})
  file(RELATIVE_PATH data_from_bin ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
       ${CMAKE_INSTALL_PREFIX}/${SHELVONX_INSTALL_DATA_DIR})
  target_compile_definitions(simhost_main PRIVATE SHELVONX_INSTALLED_STAGE="${stage_from_bin}"
                                                 SHELVONX_INSTALLED_DATA="${data_from_bin}")
  install(TARGETS simhostd simhostctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  shelvonx_installed(simhostd simhostctl)

  # The units lay the root out (again: programs are brought up to date, files kept) and serve it.
  set(SHELVONX_UNIT_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/simhostd.service.in ${CMAKE_BINARY_DIR}/units/simhostd.service @ONLY)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/simhostd@.service.in ${CMAKE_BINARY_DIR}/units/simhostd@.service @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/units/simhostd.service ${CMAKE_BINARY_DIR}/units/simhostd@.service
          DESTINATION ${SHELVONX_SYSTEMD_UNIT_DIR})
endif()

# The host for real changers; the root it serves is laid out by simhostd.
if(TARGET changerhostd)
  install(TARGETS changerhostd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  shelvonx_installed(changerhostd)
  set(SHELVONX_UNIT_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/changerhostd.service.in ${CMAKE_BINARY_DIR}/units/changerhostd.service @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/units/changerhostd.service DESTINATION ${SHELVONX_SYSTEMD_UNIT_DIR})
endif()

# The manual pages and the completion files are installed by their own folders.
if(TARGET man_pages)
  shelvonx_installed(man_pages)
endif()

# The check that an installed tree runs on its own: installed into a temporary DESTDIR, its
# simhostd lays out a root and identifies the demo changer's discs.
if(TARGET simhostd AND NOT SHELVONX_FUZZ)
  add_test(NAME install.DestdirTreeRunsTheDemoChanger
           COMMAND ${CMAKE_SOURCE_DIR}/scripts/install-check.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(install.DestdirTreeRunsTheDemoChanger PROPERTIES LABELS scenario TIMEOUT 300)
endif()

# The polkit action that decides the format right of users outside group admin.
install(FILES ${CMAKE_SOURCE_DIR}/polkit/com.tavrin.shelvonx.policy DESTINATION ${CMAKE_INSTALL_DATADIR}/polkit-1/actions)
