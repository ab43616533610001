// Byte fixtures laid out by hand from the command sets' tables, independent of the emulator.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace scsi::test {

inline void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
inline void Put24(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 16);
  Put16(b, at + 1, v);
}

// One element descriptor: the 12 fixed bytes, then the tags the page announces, the device
// identifier header (and identifier), then padding up to the page's descriptor length.
struct Descriptor {
  Descriptor(uint16_t a = 0, bool f = false, int s = -1, std::string p = "", std::string alt = "", std::string i = "")
      : address(a), full(f), source(s), primary(std::move(p)), alternate(std::move(alt)), id(std::move(i)) {}
  uint16_t address = 0;
  bool full = false;
  bool except = false;
  uint8_t asc = 0, ascq = 0;
  int source = -1;
  std::string primary, alternate;
  std::string id;  // ASCII T10 identifier
};

struct Page {
  uint8_t type = 2;
  bool pvol = false, avol = false;
  size_t descriptorLength = 16;
  std::vector<Descriptor> descriptors;
};

inline std::vector<uint8_t> DescriptorBytes(const Page& page, const Descriptor& d) {
  std::vector<uint8_t> b(page.descriptorLength, 0);
  Put16(b, 0, d.address);
  b[2] = static_cast<uint8_t>((d.full ? 0x01 : 0) | (d.except ? 0x04 : 0x08));
  b[4] = d.asc;
  b[5] = d.ascq;
  if (d.source >= 0) {
    b[9] = 0x80;
    Put16(b, 10, static_cast<uint32_t>(d.source));
  }
  size_t p = 12;
  for (auto [present, tag] : {std::pair{page.pvol, &d.primary}, std::pair{page.avol, &d.alternate}}) {
    if (!present) continue;
    for (size_t i = 0; i < 32; ++i) b[p + i] = i < tag->size() ? static_cast<uint8_t>((*tag)[i]) : ' ';
    p += 36;
  }
  if (p + 4 <= b.size() && !d.id.empty()) {
    b[p] = 0x02;
    b[p + 1] = 0x01;
    b[p + 3] = static_cast<uint8_t>(d.id.size());
    for (size_t i = 0; i < d.id.size() && p + 4 + i < b.size(); ++i) b[p + 4 + i] = static_cast<uint8_t>(d.id[i]);
  }
  return b;
}

// A READ ELEMENT STATUS reply with the header's counts as the pages make them.
inline std::vector<uint8_t> StatusReport(const std::vector<Page>& pages) {
  std::vector<uint8_t> out(8, 0);
  size_t elements = 0;
  for (const Page& page : pages) {
    size_t at = out.size();
    out.resize(at + 8, 0);
    out[at] = page.type;
    out[at + 1] = static_cast<uint8_t>((page.pvol ? 0x80 : 0) | (page.avol ? 0x40 : 0));
    Put16(out, at + 2, static_cast<uint32_t>(page.descriptorLength));
    for (const Descriptor& d : page.descriptors) {
      auto bytes = DescriptorBytes(page, d);
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
    Put24(out, at + 5, static_cast<uint32_t>(out.size() - at - 8));
    elements += page.descriptors.size();
  }
  if (!pages.empty() && !pages[0].descriptors.empty()) Put16(out, 0, pages[0].descriptors[0].address);
  Put16(out, 2, static_cast<uint32_t>(elements));
  Put24(out, 5, static_cast<uint32_t>(out.size() - 8));
  return out;
}

// Mode page 1Dh: transport, storage, import/export, data transfer (first, count) pairs.
inline std::vector<uint8_t> AssignmentPage(uint16_t t, uint16_t tn, uint16_t s, uint16_t sn, uint16_t ie, uint16_t ien,
                                           uint16_t d, uint16_t dn) {
  std::vector<uint8_t> p(20, 0);
  p[0] = 0x1D;
  p[1] = 0x12;
  uint16_t v[] = {t, tn, s, sn, ie, ien, d, dn};
  for (size_t i = 0; i < 8; ++i) Put16(p, 2 + 2 * i, v[i]);
  return p;
}

}  // namespace scsi::test
