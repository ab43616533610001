// Command blocks of the SPC and SMC commands a medium changer is driven with, each with its own
// time-out.
#pragma once
#include <cstdint>
#include <string>

#include "Transport.h"

namespace scsi {

// Operation codes.
inline constexpr uint8_t kOpTestUnitReady = 0x00, kOpRequestSense = 0x03, kOpInitializeElementStatus = 0x07,
                         kOpInquiry = 0x12, kOpModeSense6 = 0x1A, kOpStartStopUnit = 0x1B, kOpPreventAllow = 0x1E, kOpModeSense10 = 0x5A,
                         kOpMoveMedium = 0xA5, kOpSendVolumeTag = 0xB6, kOpReadElementStatus = 0xB8;

// Time-outs: moves and an inventory can take minutes on a large changer (the kernel's own changer
// driver allows 300 s and 3600 s); everything else answers from the controller's memory.
inline constexpr double kShortTimeout = 30;
inline constexpr double kStatusTimeout = 300;
inline constexpr double kMoveTimeout = 300;
inline constexpr double kInitializeTimeout = 3600;

enum class ElementType : uint8_t { kAll = 0, kTransport = 1, kStorage = 2, kImportExport = 3, kDataTransfer = 4 };
const char* ElementTypeName(ElementType type);

inline constexpr uint8_t kPageElementAddressAssignment = 0x1D;
inline constexpr uint8_t kPageUnitSerialNumber = 0x80;
inline constexpr uint8_t kPageDeviceIdentification = 0x83;

// SEND VOLUME TAG actions this layer uses.
inline constexpr uint8_t kReplacePrimaryTag = 0x0A, kUndefinePrimaryTag = 0x0C;
inline constexpr size_t kVolumeIdentifierLength = 32;

Command TestUnitReady();
Command RequestSense(uint8_t allocation, bool descriptorFormat);
// page 0 with evpd=false: the standard data.
Command Inquiry(bool evpd, uint8_t page, uint16_t allocation);
Command ModeSense6(uint8_t page, uint8_t allocation);
Command ModeSense10(uint8_t page, uint16_t allocation);
// allocation is 24 bits in the block; larger values are cut to 0xFFFFFF.
Command ReadElementStatus(ElementType type, bool volumeTags, uint16_t start, uint16_t count, bool deviceIds,
                          uint32_t allocation);
Command MoveMedium(uint16_t transport, uint16_t source, uint16_t destination);
Command InitializeElementStatus();
Command PreventAllowMediumRemoval(bool prevent);
// START STOP UNIT: with `eject` (LoEj) and not `start`, the drive opens its tray or lets the disc go.
Command StartStopUnit(bool start, bool eject);
// `tag` is cut or padded with spaces to 32 bytes; sequence numbers are left 0.
Command SendVolumeTag(ElementType type, uint16_t element, uint8_t action, const std::string& tag);

}  // namespace scsi
