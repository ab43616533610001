/*
 * Tests the device files of a changer: the per-partition names chosen when a disc is identified,
 * the empty files made for them in the changer's Root folder, and how those files are later looked
 * up, renamed and removed. The DeviceFiles fixture builds a located changer of 16 storage elements
 * on top of StoreFixture. It sets both global notification hooks to null, so renames and deletions
 * tell nobody unless a test installs its own lambdas; TearDown restores the real functions.
 * Identify keeps every disc alive in m_discs until TearDown, so the name pointers a test reads
 * from them stay valid. Expected names are built with DeviceFileName from a display name, the
 * GUID, a storage element and a device number.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ChangerInfoFiles.h"
#include "ChangerMount.h"
#include "StoreFixture.h"

namespace {

using discwarden::test::ChangerPtr;
using discwarden::test::DeviceFileName;
using discwarden::test::MakeDisc;
using discwarden::test::MountPtr;
using discwarden::test::ReadFile;
using discwarden::test::Entries;
using discwarden::test::StoreFixture;
using discwarden::test::ChangerDir;
using discwarden::test::WriteFile;

// GUID of the one changer every test uses; it picks the changer's folder through ChangerDir and
// goes into every expected device file name.
const UInt64 k_guid = 0x00A0B0C0D0E0F001ULL;

class DeviceFiles : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // A fatal failure here ends SetUp, and gtest then skips the test body, so no test runs against
    // a store without mount lists.
    ASSERT_TRUE(StartMountLists());
    // 16 storage elements: the tests use slots 0 to 8 and slot 15.
    m_changerP = MakeLocatedChanger(k_guid, 16);
    // Nobody to tell but what a test puts in: this changer has no volume and no CNID table.
    g_updateChangerFileSystemDeviceFileNameP = nullptr;
    g_notifyAndDeleteFSDeviceInfoByDeviceFileP = nullptr;
  }
  void TearDown() override {
    // Restored before StoreFixture::TearDown, so a later test gets the real notification functions
    // even after this one installed lambdas.
    g_updateChangerFileSystemDeviceFileNameP = UpdateChangerFileSystemDeviceFileName;
    g_notifyAndDeleteFSDeviceInfoByDeviceFileP = NotifyAndDeleteFSDeviceInfoByDeviceFile;
    // The discs go before the changer because each was made with a raw pointer to it.
    m_discs.clear();
    m_changerP.reset();
    StoreFixture::TearDown();
  }
  // The changer's Root folder, where device files are created and where each Entries check looks.
  std::string RootDir() const { return ChangerDir(m_root, k_guid) + "/Root"; }
  // Names the disc's devices and creates their files, as the identification of a disc does.
  MountData* Identify(UInt16 i_storageElem, const std::vector<discwarden::test::DeviceSpec>& i_devices) {
    // Each new disc is appended, and the vector owns it until TearDown.
    m_discs.push_back(MakeDisc(m_changerP.get(), i_storageElem, i_devices));
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failure is only recorded
    // and the disc is returned anyway.
    EXPECT_TRUE(CreateMediaDeviceInfoFiles(m_discs.back().get()));
    return m_discs.back().get();
  }

  ChangerPtr m_changerP;
  // Owns every disc made by Identify, so the MountData pointers it hands out stay valid for the
  // whole test.
  std::vector<MountPtr> m_discs;
};

TEST_F(DeviceFiles, UniqueDisplayNames) {
  // The cases run in order and each identifies one more disc, so later names depend on earlier
  // ones. Three "Backup" volumes become "Backup", "Backup 2" and "Backup 3". "backup" continues
  // the count at 4 because case is ignored. ':' is shown as '/'. 300 bytes are cut to 225. In the
  // "cut never splits a character" case, 224 'y' are followed by a two-byte sequence. A cut at 225
  // bytes would end inside that sequence, so the name stops at 224.
  struct Case {
    const char* what;
    UInt16 storageElem;
    std::string volumeName;
    std::string display;
  } cases[] = {
      {"first Backup", 0, "Backup", "Backup"},
      {"second", 1, "Backup", "Backup 2"},
      {"third", 2, "Backup", "Backup 3"},
      {"case ignored", 3, "backup", "backup 4"},
      {"colon", 4, "A:B", "A/B"},
      {"colon again meets the slash name", 5, "A:B", "A/B 2"},
      {"300 bytes cut to 225", 6, std::string(300, 'x'), std::string(225, 'x')},
      {"cut never splits a character", 7, std::string(224, 'y') + "\xC3\xA9" + "tail", std::string(224, 'y')},
      {"not a prefix match", 8, "Back", "Back"},
  };
  // A user's folder whose name has no separator never collides.
  std::filesystem::create_directory(RootDir() + "/Old discs");
  // Slot 15's volume has the same name as the folder, and the expected list below still holds the
  // folder and a plain, unsuffixed file name for it.
  Identify(15, {{"disk9s1", "Old discs", true}});
  // The list starts with .Trashes, the folder and slot 15's file; each case appends its own file.
  std::vector<std::string> expectedFiles = {".Trashes", "Old discs", DeviceFileName("Old discs", k_guid, 15, 0)};
  for (const auto& c : cases) {
    MountData* discP = Identify(c.storageElem, {{"disk3s1", c.volumeName.c_str(), true}});
    // Device 0 is used because each disc has a single identified partition.
    std::string name = DeviceFileName(c.display, k_guid, c.storageElem, 0);
    EXPECT_STREQ(discP->m_firstDeviceP->m_deviceMountPointNameP, name.c_str()) << c.what;
    // On disk a '/' of the name is a ':'.
    std::string onDisk = name;
    // For example, the display name "A/B" is looked for on disk as "A:B".
    std::replace(onDisk.begin(), onDisk.end(), '/', ':');
    expectedFiles.push_back(onDisk);
    struct stat st {};
    ASSERT_EQ(::stat((RootDir() + "/" + onDisk).c_str(), &st), 0) << c.what;
    // Masking with 07777 drops the file-type bits, so only the permission bits are compared.
    EXPECT_EQ(st.st_mode & 07777, 0775u) << c.what << ": 0664 under the mask, plus execute";
    // Device files are empty markers.
    EXPECT_EQ(st.st_size, 0) << c.what;
  }
  // Sorted to match the order in which Entries lists the folder.
  std::sort(expectedFiles.begin(), expectedFiles.end());
  EXPECT_EQ(Entries(RootDir()), expectedFiles);
}

TEST_F(DeviceFiles, WhichDevicesGetNamesAndFiles) {
  // Identified partitions in BSD-name byte order, then an unidentified one.
  MountData* mixedP = Identify(0, {{"disk3s2", "Two", true}, {"disk3s10", "Ten", true}, {"disk3s3", "", false}});
  const DeviceData* twoP = mixedP->m_firstDeviceP;
  // Device numbers follow byte order: "disk3s10" sorts before "disk3s2" because '1' < '2'. So Ten
  // is device 0 and Two is device 1, even though Two stays first in the device list.
  EXPECT_EQ(twoP->m_device, 1);
  EXPECT_STREQ(twoP->m_deviceMountPointNameP, DeviceFileName("Two", k_guid, 0, 1).c_str());
  EXPECT_STREQ(twoP->m_nextP->m_deviceMountPointNameP, DeviceFileName("Ten", k_guid, 0, 0).c_str());
  // While identified partitions exist, the unidentified third partition gets no name.
  EXPECT_EQ(twoP->m_nextP->m_nextP->m_deviceMountPointNameP, nullptr);
  // Only unidentified devices: the first one is named, and no file is made for it.
  MountData* unknownP = Identify(1, {{"disk4s1", "", false}, {"disk4s2", "", false}});
  ASSERT_TRUE(MarkMountDataAsUnmountable(unknownP));
  EXPECT_STREQ(unknownP->m_firstDeviceP->m_deviceMountPointNameP, DeviceFileName("", k_guid, 1, 0x8000).c_str());
  EXPECT_EQ(unknownP->m_firstDeviceP->m_nextP->m_deviceMountPointNameP, nullptr);
  // Root holds only the first disc's two files. The unknown disc's name has no file, and its
  // second device has no name.
  EXPECT_EQ(Entries(RootDir()), (std::vector<std::string>{".Trashes", DeviceFileName("Ten", k_guid, 0, 0),
                                                          DeviceFileName("Two", k_guid, 0, 1)}));
}

TEST_F(DeviceFiles, OlderProductTagNamesDeviceZero) {
  MountPtr discP = MakeDisc(m_changerP.get(), 3, {{"disk3s1", "VOL_0", true}, {"disk3s2", "VOL_1", true}});
  // A primary volume tag on the disc replaces device 0's volume name, so the first device is named
  // "Archive 1999" and not "VOL_0". Device 1 keeps its own volume name.
  discP->m_SH9PrimaryVolTagP = strdup("Archive 1999");
  // Called directly, not through Identify, because the tag has to be set before the names and
  // files are made.
  ASSERT_TRUE(CreateMediaDeviceInfoFiles(discP.get()));
  EXPECT_STREQ(discP->m_firstDeviceP->m_deviceMountPointNameP, DeviceFileName("Archive 1999", k_guid, 3, 0).c_str());
  EXPECT_STREQ(discP->m_lastDeviceP->m_deviceMountPointNameP, DeviceFileName("VOL_1", k_guid, 3, 1).c_str());
}

TEST_F(DeviceFiles, NamingAnewKeepsTheOldDisplayName) {
  Identify(0, {{"disk3s1", "Backup", true}});
  MountData* secondP = Identify(1, {{"disk4s1", "Backup", true}});
  // A copy, because nameP is reused for the calls below.
  std::string old = secondP->m_firstDeviceP->m_deviceMountPointNameP;
  ASSERT_EQ(old, DeviceFileName("Backup 2", k_guid, 1, 0));
  char* nameP = nullptr;
  // Given its own current name as the old name, the device gets that same name back, although
  // "Backup 2" is taken by its own file.
  ASSERT_TRUE(GetDeviceFileName(secondP, secondP->m_firstDeviceP, old.c_str(), &nameP));
  EXPECT_EQ(std::string(nameP), old);
  // The returned name belongs to the caller.
  free(nameP);
  // Without the old name the device would move on to the next free suffix.
  ASSERT_TRUE(GetDeviceFileName(secondP, secondP->m_firstDeviceP, nullptr, &nameP));
  // "Backup" (slot 0) and "Backup 2" (this device's own file) are both taken, so the next free
  // suffix is 3.
  EXPECT_EQ(std::string(nameP), DeviceFileName("Backup 3", k_guid, 1, 0));
  free(nameP);
  platform::log::Capture capture;
  // A non-null value placed beforehand, so the check below shows the failing call set nameP to
  // null.
  nameP = reinterpret_cast<char*>(1);
  // An old name without the separator is refused, and the refusal is logged.
  EXPECT_FALSE(GetDeviceFileName(secondP, secondP->m_firstDeviceP, "no separator", &nameP));
  EXPECT_EQ(nameP, nullptr);
  EXPECT_EQ(capture.Lines(), std::vector<std::string>{
                                 "GetDeviceFileName: unable to locate the device name separator character.\n"});
}

TEST_F(DeviceFiles, FileMovedIntoAFolderIsFoundRenamedAndDeleted) {
  MountData* discP = Identify(2, {{"disk3s1", "Photos", true}});
  Identify(3, {{"disk4s1", "Music", true}});
  std::string name = discP->m_firstDeviceP->m_deviceMountPointNameP;
  std::filesystem::create_directories(RootDir() + "/Old discs/1999");
  // Moves the device file two folders deep, next to a user's file. The lookup, rename and delete
  // below still find it there.
  std::filesystem::rename(RootDir() + "/" + name, RootDir() + "/Old discs/1999/" + name);
  WriteFile(RootDir() + "/Old discs/1999/notes.txt", "mine");

  FSRef fileRef;
  // The lookup starts from the changer's devices folder and reaches the subfolder.
  ASSERT_TRUE(GetFSRefForDeviceFile(&m_changerP->m_changerDevicesDir, name.c_str(), &fileRef));
  // Found ignoring case.
  std::string lower = DeviceFileName("photos", k_guid, 2, 0);
  ASSERT_TRUE(GetFSRefForDeviceFile(&m_changerP->m_changerDevicesDir, lower.c_str(), &fileRef));

  std::vector<std::string> told;
  // Lambdas without captures can become the plain function pointers the hooks hold, so they reach
  // the test's vector through this static pointer.
  static std::vector<std::string>* s_toldP;
  s_toldP = &told;
  g_updateChangerFileSystemDeviceFileNameP = [](ChangerData*, const char* i_oldP, const char* i_newP) {
    s_toldP->push_back(std::string("rename ") + i_oldP + " -> " + i_newP);
    return true;
  };
  g_notifyAndDeleteFSDeviceInfoByDeviceFileP = [](ChangerData*, const char* i_nameP, bool i_haveLock) {
    s_toldP->push_back(std::string("dispose ") + i_nameP + (i_haveLock ? " locked" : ""));
    return true;
  };
  std::string renamed = DeviceFileName("Holidays", k_guid, 2, 0);
  // The device is finished before the rename. The last check shows that the rename then reached
  // the rename hook with the old and new names.
  discP->m_firstDeviceP->m_finishedState = deviceFinishedStateIsFinished;
  ASSERT_TRUE(RenameDeviceMountPointFile(m_changerP.get(), discP->m_firstDeviceP, name.c_str(), renamed.c_str()));
  // Renamed in place inside the subfolder; notes.txt is left alone.
  EXPECT_EQ(Entries(RootDir() + "/Old discs/1999"), (std::vector<std::string>{renamed, "notes.txt"}));

  // Deleting slot 2's files removes the renamed file from the subfolder. The folders, the user's
  // notes and slot 3's file stay.
  ASSERT_TRUE(DeleteDeviceFiles(m_changerP.get(), 2));
  EXPECT_EQ(Entries(RootDir() + "/Old discs/1999"), std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(Entries(RootDir()), (std::vector<std::string>{".Trashes", DeviceFileName("Music", k_guid, 3, 0),
                                                          "Old discs"}));
  // Disposal is reported under the new name with no " locked" suffix, so the hook received
  // i_haveLock false.
  EXPECT_EQ(told, (std::vector<std::string>{"rename " + name + " -> " + renamed, "dispose " + renamed}));
}

TEST_F(DeviceFiles, RenameOfAMissingFileCreatesIt) {
  std::string wanted = DeviceFileName("New", k_guid, 4, 0);
  // No device and no file under the old name: the call still succeeds and creates the wanted file.
  ASSERT_TRUE(RenameDeviceMountPointFile(m_changerP.get(), nullptr, DeviceFileName("Gone", k_guid, 4, 0).c_str(),
                                         wanted.c_str()));
  EXPECT_EQ(Entries(RootDir()), (std::vector<std::string>{".Trashes", wanted}));
}

TEST_F(DeviceFiles, OldDeviceFilesGoWithTheirMissingMediaFiles) {
  Identify(0, {{"disk3s1", "Kept", true}});
  Identify(1, {{"disk4s1", "Stale", true}});
  // Only slot 0 has a media info file. Slot 1's device file has none and is removed, while
  // "readme", which is not a device file name, stays.
  WriteFile(ChangerDir(m_root, k_guid) + "/Discs/00000.plist", "any");
  WriteFile(RootDir() + "/readme", "mine");
  ASSERT_TRUE(RemoveOldDeviceFiles(m_changerP.get()));
  EXPECT_EQ(Entries(RootDir()), (std::vector<std::string>{".Trashes", DeviceFileName("Kept", k_guid, 0, 0),
                                                          "readme"}));
}

TEST_F(DeviceFiles, MountPointNameFromTheMediaInfoFile) {
  MountPtr discP = MakeDisc(m_changerP.get(), 5, {{"disk3s1", "One", true}, {"disk3s2", "Two", true}});
  // Writes slot 5's media info file with a "partitions" dictionary whose keys are the given
  // fragments.
  auto partitions = [&](const std::string& i_keys) {
    WriteFile(ChangerDir(m_root, k_guid) + "/Discs/00005.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n<key>partitions</key>\n"
              "<dict>\n" + i_keys + "</dict>\n</dict>\n</plist>\n");
  };
  auto key = [](const std::string& i_name) {
    std::string xml = i_name;
    // The name's first \x01 byte is written as the character reference &#1; so that the plist key
    // holds it.
    return "<key>" + xml.replace(xml.find('\x01'), 1, "&#1;") + "</key><dict/>\n";
  };
  partitions(key(DeviceFileName("One", k_guid, 5, 0)) + key(DeviceFileName("Two", k_guid, 5, 1)));
  char* nameP = nullptr;
  // The last device is device 1, and its key is present.
  ASSERT_TRUE(GetDeviceMountPointName(discP.get(), discP->m_lastDeviceP, &nameP));
  EXPECT_EQ(std::string(nameP), DeviceFileName("Two", k_guid, 5, 1));
  free(nameP);

  // The only key now belongs to slot 6, so the match against slot 5 fails, nameP is set to null,
  // and the mismatch is logged.
  partitions(key(DeviceFileName("Other", k_guid, 6, 1)));
  platform::log::Capture capture;
  EXPECT_FALSE(GetDeviceMountPointName(discP.get(), discP->m_lastDeviceP, &nameP));
  EXPECT_EQ(nameP, nullptr);
  EXPECT_EQ(capture.Lines(), std::vector<std::string>{
                                 "GetDeviceMountPointName: changer GUID or storage element number do not match!\n"});
}

// A file whose host name is no UTF-8 cannot be named through the File Manager: it is passed over,
// and the slots after it are still cleaned.
TEST_F(DeviceFiles, NameThatIsNotUTF8DoesNotStopTheCleanUp) {
  // A file for slot 1, written by hand with a byte 0xFF in its display name; no disc is identified
  // for slot 1.
  const std::string bad = DeviceFileName("Bad\xFF", k_guid, 1, 0);
  WriteFile(RootDir() + "/" + bad, "");
  // Slot 3's file comes after the bad one and has no media info file.
  Identify(3, {{"disk4s1", "Later", true}});
  platform::log::Capture capture;
  EXPECT_TRUE(RemoveOldDeviceFiles(m_changerP.get()));
  EXPECT_EQ(capture.Lines(),
            std::vector<std::string>{"DeleteDeviceFileIfNecessary: skipping a device file of storage element 1 whose "
                                     "name is not valid UTF-8.\n"});
  // Slot 3's file is gone, so the cleanup went past slot 1; the file with the bad name is kept.
  EXPECT_EQ(Entries(RootDir()), (std::vector<std::string>{".Trashes", bad}));
}

}  // namespace
