// The names of the changer driver family's interface: its service classes, the properties it
// publishes and the request properties it acts on. The daemon, its tools and the simulated host
// all take them from here, so that no side spells one on its own. They are string literals so
// that CFSTR(k_...) and "%s" both take them.
#pragma once

// ---- Service classes

#define k_changerRoboticsClass "TavrinChangerRoboticsDevice"
#define k_changerBlockSwitchClass "TavrinChangerDVDBlockSwitch"
#define k_changerDataTransferElemClass "TavrinChangerPeripheralDeviceType05"
#define k_changerMediaClass "TavrinChangerMedia"
#define k_changerDiscServicesClass "TavrinChangerVirtualDVDServices"
#define k_mediaBSDClientClass "IOMediaBSDClient"

// ---- Properties the driver publishes

#define k_GUIDProp "GUID"
#define k_elementAddressAssignmentsProp "Element Address Assignments"
#define k_numberOfStorageElemsProp "Number Of Storage Elements"
#define k_numberOfDataTransferElemsProp "Number Of Data Transfer Elements"
#define k_storageElemInfoProp "Storage Element Info"
#define k_mediaInStorageElemProp "Media In Storage Element"
#define k_dataTransferElemConfigurationProp "Current Data Transfer Element Configuration"
#define k_loadedStorageElemCountProp "Loaded Storage Element Count"
#define k_currentMountedStorageElemsProp "Current Mounted Storage Elements"
#define k_DVDFeaturesProp "DVD Features"
#define k_lastReleaseTimeProp "Last Release Time"
#define k_storageElemAddressProp "Storage Element Address"
#define k_BSDNameProp "BSD Name"

// ---- Keys of a "Storage Element Info" entry, and of a "Set Storage Element Volume Tags" request

#define k_storageElemNumberProp "Storage Element Number"
#define k_primaryVolTagProp "Primary Volume Tag"
#define k_alternateVolTagProp "Alternate Volume Tag"
#define k_primaryVolSeqProp "Primary Volume Sequence"
#define k_alternateVolSeqProp "Alternate Volume Sequence"

// ---- Request properties the driver acts on (0 from the set call: the driver accepted)

#define k_storageElemMountRequestProp "Storage Element Mount Request"
#define k_storageElemForceEjectRequestProp "Storage Element Force Eject Request Prop"
#define k_addDisabledMountStorageElemRequestProp "Add Disabled Mount Storage Element Request"
#define k_mediaLoadRequestProp "Media Load Request"
#define k_storageElemUnloadRequestProp "Storage Element Unload Request"
#define k_setStorageElemVolTagsRequestProp "Set Storage Element Volume Tags"
#define k_instantiateMediaObjectRequestProp "Instantiate Media Object"
