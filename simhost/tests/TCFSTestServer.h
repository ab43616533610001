// A changer volume's other side for tests: mount records laid out by hand, and a request server
// written from the layouts (the daemon's part of the changer file system's protocol).
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TCFSHandRecord.h"
#include "platform/ChangerFileSystemRecords.h"
#include "platform/ChangerFileSystemProtocol.h"
#include "platform/Mach.h"

namespace simhost::test {

// Test pieces for the changer file system: constants for one changer and its two discs, a
// TestServer that takes Mach requests on its own receive port, a Daemon answer function for it,
// and helpers that build the first mount record and the changer's folder on disk. A test creates a
// TestServer, puts its Endpoint() into InitialRecord so the mount points at it, and installs an
// answer such as Daemon with SetAnswer. The server thread then logs each request as a line and
// replies to it. Tests check Lines() and foreignSeen afterwards and can clear the lines between
// steps.
inline constexpr uint64_t kGUID = 0x0123456789ABCDEFull;
inline const std::string kMountPoint = "/Volumes/Changer";
inline const std::string kSource = "/Library/Changers/0123456789ABCDEF/Root";
inline const std::string kDiscA = std::string("Disc A\x01") + "0123456789ABCDEF00030000";
inline const std::string kDiscB = std::string("Disc B\x01") + "0123456789ABCDEF00040001";

using shelvonx::test::HandRecord;

// The daemon's side, written here from the layouts: a receive right, one thread, fields read at
// their offsets (swapped when the request's integer representation is not ours), replies built
// byte by byte. Each request becomes a line in `lines`.
class TestServer {
 public:
  // Fills the reply body after the return code; false leaves the request unanswered.
  using Answer = std::function<bool(mach_msg_id_t id, const std::vector<uint8_t>& request, std::vector<uint8_t>& reply)>;

  // The port is allocated before the thread starts, because Run receives on m_port.
  TestServer() {
    EXPECT_EQ(mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &m_port), KERN_SUCCESS);
    m_thread = std::thread([this] { Run(); });
  }
  // Destroying the port makes the pending receive in Run fail, so Run returns and the join
  // finishes; joining first would wait forever.
  ~TestServer() {
    (void)mach_port_destroy(mach_task_self(), m_port);
    m_thread.join();
  }
  std::string Endpoint() const { return platform::mach::EndpointForPort(m_port); }
  mach_port_name_t Port() const { return m_port; }
  // Run copies the answer for each request, so a new answer applies from the next request on.
  void SetAnswer(Answer answer) {
    std::lock_guard lock(m_mutex);
    m_answer = std::move(answer);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(m_mutex);
    return m_lines;
  }
  void ClearLines() {
    std::lock_guard lock(m_mutex);
    m_lines.clear();
  }
  // Set once any request arrives whose integer representation differs from this process's.
  std::atomic<bool> foreignSeen{false};

  // Copies sizeof(T) bytes at `at` and byte-swaps 2, 4 and 8-byte values when `swap` is set.
  template <class T>
  static T Get(const std::vector<uint8_t>& m, size_t at, bool swap) {
    T v;
    std::memcpy(&v, m.data() + at, sizeof v);
    if (swap && sizeof v == 2) v = static_cast<T>(__builtin_bswap16(static_cast<uint16_t>(v)));
    if (swap && sizeof v == 4) v = static_cast<T>(__builtin_bswap32(static_cast<uint32_t>(v)));
    if (swap && sizeof v == 8) v = static_cast<T>(__builtin_bswap64(static_cast<uint64_t>(v)));
    return v;
  }
  // Writes in this process's byte order and zero-fills the vector first when it is too short.
  template <class T>
  static void Put(std::vector<uint8_t>& m, size_t at, T v) {
    if (m.size() < at + sizeof v) m.resize(at + sizeof v, 0);
    std::memcpy(m.data() + at, &v, sizeof v);
  }
  // Length at 40, counting the terminator, and the path at 44 padded to four bytes: "/Volumes/Disc
  // A" has length 16 and the reply grows to 60 bytes; an empty path gives length 1 and 48 bytes.
  static void PutPath(std::vector<uint8_t>& m, const std::string& path) {
    Put<uint32_t>(m, 40, static_cast<uint32_t>(path.size() + 1));
    m.resize(44 + ((path.size() + 1 + 3) & ~size_t{3}), 0);
    std::memcpy(m.data() + 44, path.data(), path.size());
  }

 private:
  static std::string Str(const std::vector<uint8_t>& m, size_t at) {
    // Stops at the first NUL or after 256 bytes.
    return std::string(reinterpret_cast<const char*>(m.data()) + at, ::strnlen(reinterpret_cast<const char*>(m.data()) + at, 256));
  }
  // Formats the fields of each known request id at their offsets, swapped when `s` is set; any
  // other id gets only the head.
  static std::string Line(mach_msg_id_t id, const std::vector<uint8_t>& m, bool s) {
    auto n = [](auto v) { return std::to_string(v); };
    std::string head = n(id) + " size " + n(m.size()) + ":";
    switch (id) {
      case 1000:
        return head + " guid " + n(Get<uint64_t>(m, 32, s)) + " se " + n(Get<uint16_t>(m, 40, s)) + " dev " +
               n(Get<uint16_t>(m, 44, s)) + " " + Str(m, 48);
      case 1001: case 1002: case 1003: return head + " cookie " + n(Get<uint32_t>(m, 32, s));
      case 1004:
        return head + " guid " + n(Get<uint64_t>(m, 32, s)) + " se " + n(Get<uint16_t>(m, 40, s)) + " dev " +
               n(Get<uint16_t>(m, 44, s));
      // A single byte, so there is nothing to swap.
      case 1005: return head + " moved " + n(m[32]) + " " + Str(m, 36) + " -> " + Str(m, 292);
      case 1006: case 1010: return head + " guid " + n(Get<uint64_t>(m, 32, s)) + " cnid " + n(Get<uint32_t>(m, 40, s));
      case 1007: {
        uint32_t count = Get<uint32_t>(m, 56, s);
        return head + " se " + n(Get<uint16_t>(m, 40, s)) + " parent " + n(Get<uint32_t>(m, 48, s)) + " count " +
               n(count) + " " + Str(m, 60) + " new " + n(m[60 + ((count + 3) & ~3u)]);
      }
      case 1008: return head + " parent " + n(Get<uint32_t>(m, 48, s)) + " entries " + n(Get<uint32_t>(m, 52, s));
      case 1009:
        return head + " " + n(Get<uint32_t>(m, 40, s)) + "/" + n(Get<uint32_t>(m, 44, s)) + " " + Str(m, 48) + " -> " +
               n(Get<uint32_t>(m, 304, s)) + "/" + Str(m, 308);
      case 1011: return head + " " + Str(m, 32);
      default: return head;
    }
  }

  void Run() {
    std::vector<uint8_t> buffer(16384);
    for (;;) {
      auto* h = reinterpret_cast<mach_msg_header_t*>(buffer.data());
      if (mach_msg(h, MACH_RCV_MSG, 0, static_cast<mach_msg_size_t>(buffer.size()), m_port, 0, MACH_PORT_NULL) !=
          MACH_MSG_SUCCESS)
        return;
      // Only msgh_size bytes are kept from the receive buffer.
      std::vector<uint8_t> request(buffer.begin(), buffer.begin() + h->msgh_size);
      mach_msg_id_t id = h->msgh_id;
      // Byte 28 is the int_rep field of the NDR record that follows the 24-byte header.
      bool swap = request.size() > 28 && request[28] != NDR_record.int_rep;
      // 36 bytes hold the header, the NDR record and a return code, zeroed so the code is 0 unless
      // set.
      std::vector<uint8_t> reply(36, 0);
      Answer answer;
      {
        std::lock_guard lock(m_mutex);
        if (swap) foreignSeen = true;
        m_lines.push_back(Line(id, request, swap));
        // The answer is copied under the lock and called after it is released.
        answer = m_answer;
      }
      bool known = id >= 1000 && id <= 1011;
      // An answer that returns false leaves the request without a reply; with no answer set, a
      // known id gets an empty success reply.
      if (known && answer && !answer(id, request, reply)) continue;
      if (!known) Put<int32_t>(reply, 32, MIG_BAD_ID);
      mach_msg_header_t out{};
      // The reply uses the right type that the request gave for its reply port, and is sent to
      // that port.
      out.msgh_bits = MACH_MSGH_BITS_REMOTE(h->msgh_bits);
      out.msgh_size = static_cast<mach_msg_size_t>(reply.size());
      out.msgh_remote_port = h->msgh_remote_port;
      // Reply ids are the request id plus 100.
      out.msgh_id = id + 100;
      std::memcpy(reply.data(), &out, sizeof out);
      // Header and NDR record fill the first 32 bytes, so whatever the answer wrote from byte 32
      // on stays.
      std::memcpy(reply.data() + 24, &NDR_record, 8);
      (void)mach_msg(reinterpret_cast<mach_msg_header_t*>(reply.data()), MACH_SEND_MSG, out.msgh_size, 0, MACH_PORT_NULL,
                     0, MACH_PORT_NULL);
    }
  }

  mach_port_name_t m_port = MACH_PORT_NULL;
  std::mutex m_mutex;
  Answer m_answer;
  std::vector<std::string> m_lines;
  std::thread m_thread;
};

// A daemon with disc 3 on its way: 1000 starts it (cookie 7), the first poll says in progress,
// the second ready.
inline bool Daemon(mach_msg_id_t id, const std::vector<uint8_t>& request, std::vector<uint8_t>& reply, int& polls) {
  using S = TestServer;
  // Same check as Run: a different int_rep in byte 28 means the request's integers must be
  // swapped.
  bool swap = request[28] != NDR_record.int_rep;
  switch (id) {
    case 1000:
      S::Put<uint32_t>(reply, 36, 7);
      S::Put<int16_t>(reply, 40, 1);
      S::Put<uint16_t>(reply, 42, 0);
      break;
    case 1001:
      // `polls` belongs to the caller and lasts across calls: the first poll gives 2, the second
      // and any later ones 3, and any other cookie 0.
      S::Put<int16_t>(reply, 36, S::Get<uint32_t>(request, 32, swap) == 7 ? (++polls < 2 ? 2 : 3) : 0);
      S::Put<uint16_t>(reply, 38, 0);
      break;
    case 1002: S::PutPath(reply, S::Get<uint32_t>(request, 32, swap) == 7 ? "/Volumes/Disc A" : ""); break;
    // Item 40 is a folder of disc A; no other CNID names an item (an empty path).
    case 1006:
      // Only CNID 40 maps to a path.
      S::PutPath(reply, S::Get<uint32_t>(request, 40, swap) == 40 ? "/Volumes/Changer/" + kDiscA + "/folder" : "");
      break;
    case 1007:
      S::Put<uint32_t>(reply, 36, 40);
      // Echoes the request's parent field back.
      S::Put<uint32_t>(reply, 40, S::Get<uint32_t>(request, 48, swap));
      break;
    case 1008: {
      // Echoes `count` bytes from request offset 56 back at 40, padded to four: count 5 gives a
      // 48-byte reply.
      uint32_t count = S::Get<uint32_t>(request, 52, swap);
      S::Put<uint32_t>(reply, 36, count);
      reply.resize(40 + ((count + 3) & ~3u), 0);
      std::memcpy(reply.data() + 40, request.data() + 56, count);
      break;
    }
    case 1011: S::Put<uint32_t>(reply, 36, 1); break;
    default: break;
  }
  // Returns true in every case, so each request gets a reply.
  return true;
}

// The initial mount of the changer "Jukebox" (kGUID) with kSource, served at `endpoint`.
inline HandRecord InitialRecord(const std::string& endpoint) {
  HandRecord r;
  r.U32(0, 1).U64(4, kGUID).U32(12, 0x903).U64(16, 4541927915ull).U64(24, 4541927915ull * 200);
  // The endpoint at 108 points the mount at a TestServer.
  r.Str(32, "Jukebox").Str(36, kSource).Str(40, "/dev/disk2").Str(108, endpoint);
  return r;
}

// The changer's Root folder in `root`, with the device files of discs A and B.
inline void PlantSource(const std::string& root) {
  // Created under `root`, so the test never touches the real kSource path.
  std::filesystem::create_directories(root + kSource);
  // Each temporary ofstream creates an empty file and closes it at once.
  for (const std::string& name : {kDiscA, kDiscB}) std::ofstream(root + kSource + "/" + name);
}

}  // namespace simhost::test
