// The SCSI reply decoders on hostile bytes: the first byte picks the decoder (and, for element
// status, the allocation length the reply is measured against); the rest is the reply. A decoder
// that refuses says why; one that accepts never reports an element outside the assignment.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Decoders.h"
#include "Sense.h"

using namespace scsi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // A copy of exactly the reply's size, so that any read past it is caught.
  std::vector<uint8_t> reply(data + 1, data + size);
  std::string error;
  bool ok = false;
  switch (data[0] % 8) {
    case 0: {
      ElementAssignment assignment;
      assignment.firstTransport = 0;
      assignment.transportCount = 1;
      assignment.firstStorage = 1024;
      assignment.storageCount = 20;
      assignment.firstImportExport = 16;
      assignment.importExportCount = 2;
      assignment.firstDataTransfer = 480;
      assignment.dataTransferCount = 2;
      // Either the reply filled the allocation (a cut report) or it had room to spare.
      uint32_t allocation = (data[0] & 0x80) != 0 ? static_cast<uint32_t>(reply.size()) : 0x10000;
      ElementStatusReport report;
      ok = DecodeElementStatus(reply, allocation, &assignment, report, error);
      if (ok) {
        for (const ElementStatus& e : report.elements) {
          if (!assignment.Holds(e.type, e.address)) __builtin_trap();
          if (e.primary && e.primary->identifier.size() > kVolumeIdentifierLength) __builtin_trap();
        }
      }
      break;
    }
    case 1: {
      ElementStatusReport report;
      ok = DecodeElementStatus(reply, static_cast<uint32_t>(reply.size()), nullptr, report, error);
      break;
    }
    case 2: {
      ElementAssignment assignment;
      ok = DecodeModeSense6(reply, assignment, error);
      if (ok && assignment.storageCount == 0) __builtin_trap();
      break;
    }
    case 3: {
      ElementAssignment assignment;
      ok = DecodeModeSense10(reply, assignment, error);
      break;
    }
    case 4: {
      InquiryData inquiry;
      ok = DecodeInquiry(reply, inquiry, error);
      break;
    }
    case 5: {
      std::string serial;
      ok = DecodeUnitSerialNumber(reply, serial, error);
      for (char c : serial) {
        if (c < 0x20 || c > 0x7E) __builtin_trap();
      }
      break;
    }
    case 6: {
      std::vector<Designator> designators;
      ok = DecodeDeviceIdentification(reply, designators, error);
      if (ok) {
        InquiryData inquiry;
        uint64_t guid = 0;
        if (ChangerGuid(designators, inquiry, "", guid) && guid == 0) __builtin_trap();
        for (const Designator& d : designators) (void)DesignatorText(d);
      }
      break;
    }
    default: {
      Sense sense;
      ok = DecodeSense(reply, sense, error);
      if (ok) (void)DescribeSense(sense);
      break;
    }
  }
  if (!ok && error.empty()) __builtin_trap();
  return 0;
}
