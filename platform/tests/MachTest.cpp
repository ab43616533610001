/*
 * Exercises the platform's Mach port layer: rights and their reference counts, sending and
 * receiving with their error codes, time-outs measured on the platform clock, delivery through a
 * CFMachPort run-loop source, and the socket files that stand for endpoints under the test root.
 * MachTest gives each test its own temporary root and puts the root clock back on tear-down. Tests
 * that fork pass an endpoint one way and a result the other over pipes, one line each, with
 * WriteLine and ReadLine. Request and ReceiveBuffer share a union, so the same storage carries a
 * request out and takes its reply, trailer included.
 */
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "PipeLines.h"
#include "platform/CFMachPort.h"
#include "platform/CFRef.h"
#include "platform/Clock.h"
#include "platform/Mach.h"
#include "TempRoot.h"
#include "platform/SysRoot.h"

namespace {

namespace clk = platform::clock;

// Each test gets a temporary root made from "machtest"; TearDown restores the root clock before
// the base tear-down, so a scaled or manual clock set by one test does not carry into the next.
class MachTest : public platform_test::TempRootTest {
 protected:
  MachTest() : TempRootTest("machtest") {}
  void TearDown() override {
    clk::UseRootClock();
    TempRootTest::TearDown();
  }
};

// Tests with several threads; they also run under ThreadSanitizer.
using MachConcurrency = MachTest;

// Header, 8-byte NDR record and 12 payload bytes come to 44; the static_assert pins that size,
// which the receiving side's size check and the trailer offset rely on.
struct Request {
  mach_msg_header_t head;
  NDR_record_t ndr;
  char payload[12];
};
static_assert(sizeof(Request) == 44);

// Large enough for any reply and its trailer.
struct ReceiveBuffer {
  // The 256 bytes after the header hold the largest reply used here, a 36-byte mig_reply_error_t,
  // together with its trailer.
  mach_msg_header_t head;
  uint8_t body[256];
};

using platform_test::ReadLine;
using platform_test::WriteLine;

// The client half, in a child process: asks the server named on `in` and reports the reply.
std::string RunClient(int in) {
  // The parent writes the endpoint only after its port exists; a null send right ends the client
  // with a message that the parent's string comparison then reports.
  std::string endpoint = ReadLine(in);
  mach_port_t server = platform::mach::SendRightForEndpoint(endpoint);
  if (server == MACH_PORT_NULL) return "no send right for " + endpoint;
  mach_port_t reply;
  // The reply port belongs to this child alone; MAKE_SEND_ONCE in the bits hands the server a
  // single-use right to it.
  if (mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &reply) != KERN_SUCCESS) return "no reply port";
  union {
    Request req;
    ReceiveBuffer rcv;
  } msg{};
  msg.req.head.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE);
  msg.req.head.msgh_size = sizeof(Request);
  msg.req.head.msgh_remote_port = server;
  msg.req.head.msgh_local_port = reply;
  msg.req.head.msgh_id = 1000;
  msg.req.ndr = NDR_record;
  std::memcpy(msg.req.payload, "abcdefghijk", 12);
  // One call sends and then waits up to 10000 ms on the reply port; the receive size is the whole
  // union, so a reply larger than the request still fits.
  mach_msg_return_t kr = mach_msg(&msg.req.head, MACH_SEND_MSG | MACH_RCV_MSG | MACH_RCV_TIMEOUT, sizeof(Request),
                                  sizeof msg, reply, 10000, MACH_PORT_NULL);
  // The reply is read as mig_reply_error_t over the same storage; the local port is printed as
  // "reply" or "other" because port names differ between runs, which keeps the expected line
  // fixed.
  const auto* r = reinterpret_cast<const mig_reply_error_t*>(&msg);
  char text[200];
  std::snprintf(text, sizeof text, "kr=%x id=%d size=%u bits=%#x remote=%u local=%s ret=%d int_rep=%d", kr,
                r->Head.msgh_id, r->Head.msgh_size, r->Head.msgh_bits, r->Head.msgh_remote_port,
                r->Head.msgh_local_port == reply ? "reply" : "other", r->RetCode, r->NDR.int_rep);
  return text;
}

// The child blocks on toChild until the endpoint arrives, so the parent may create its port after
// the fork; the child answers with one line on fromChild.
TEST_F(MachTest, RequestAndReplyBetweenTwoProcesses) {
  int toChild[2], fromChild[2];
  ASSERT_EQ(0, ::pipe(toChild));
  ASSERT_EQ(0, ::pipe(fromChild));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit leaves the child without running the parent's gtest state or atexit handlers.
  if (child == 0) {
    WriteLine(fromChild[1], RunClient(toChild[0]));
    ::_exit(0);
  }

  mach_port_t port;
  ASSERT_EQ(KERN_SUCCESS, mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &port));
  // A send right under the port's own name is what the client's COPY_SEND later rests on.
  ASSERT_EQ(KERN_SUCCESS, mach_port_insert_right(mach_task_self(), port, port, MACH_MSG_TYPE_MAKE_SEND));
  std::string endpoint = platform::mach::EndpointForPort(port);
  // Endpoints are paths under /var/run/mach/<euid>/, and each has a file under the test root.
  EXPECT_EQ(0u, endpoint.find("/var/run/mach/" + std::to_string(::geteuid()) + "/")) << endpoint;
  EXPECT_TRUE(std::filesystem::exists(m_root + endpoint));
  WriteLine(toChild[1], endpoint);

  union {
    Request req;
    ReceiveBuffer rcv;
  } in{};
  // On receipt the header arrives swapped: the sender's COPY_SEND destination shows as a PORT_SEND
  // local field, and its MAKE_SEND_ONCE reply port shows as a PORT_SEND_ONCE remote field naming a
  // right now held by this task.
  ASSERT_EQ(MACH_MSG_SUCCESS,
            mach_msg(&in.req.head, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof in, port, 10000, MACH_PORT_NULL));
  EXPECT_EQ(44u, in.req.head.msgh_size);
  EXPECT_EQ(1000, in.req.head.msgh_id);
  EXPECT_EQ(MACH_MSGH_BITS(MACH_MSG_TYPE_PORT_SEND_ONCE, MACH_MSG_TYPE_PORT_SEND), in.req.head.msgh_bits);
  EXPECT_EQ(port, in.req.head.msgh_local_port);
  EXPECT_EQ(0, std::memcmp(in.req.payload, "abcdefghijk", 12));
  EXPECT_EQ(NDR_record.int_rep, in.req.ndr.int_rep);
  mach_port_t replyTo = in.req.head.msgh_remote_port;
  mach_port_urefs_t refs = 0;
  // Exactly one send-once reference must have arrived for the reply to spend.
  EXPECT_EQ(KERN_SUCCESS, mach_port_get_refs(mach_task_self(), replyTo, MACH_PORT_RIGHT_SEND_ONCE, &refs));
  EXPECT_EQ(1u, refs);
  // A trailer follows the message when the buffer has room.
  mach_msg_trailer_t trailer;
  // Offset 44 is sizeof(Request), the first byte after the message, and the trailer there must
  // report its minimal size of 8 bytes.
  std::memcpy(&trailer, reinterpret_cast<uint8_t*>(&in) + 44, sizeof trailer);
  EXPECT_EQ(8u, trailer.msgh_trailer_size);

  // The reply as a MIG server writes it.
  mig_reply_error_t reply{};
  // MACH_MSGH_BITS_REMOTE keeps only the PORT_SEND_ONCE part, so the reply moves the send-once
  // right and carries no local port.
  reply.Head.msgh_bits = MACH_MSGH_BITS_REMOTE(in.req.head.msgh_bits);
  reply.Head.msgh_size = sizeof reply;
  reply.Head.msgh_remote_port = replyTo;
  reply.Head.msgh_local_port = MACH_PORT_NULL;
  // 1000 + 100 = 1100, the id the client prints.
  reply.Head.msgh_id = in.req.head.msgh_id + 100;
  reply.NDR = NDR_record;
  reply.RetCode = MIG_BAD_ID;
  ASSERT_EQ(MACH_MSG_SUCCESS, mach_msg(&reply.Head, MACH_SEND_MSG, sizeof reply, 0, MACH_PORT_NULL, 0, 0));
  // The send-once right is spent by the reply.
  EXPECT_EQ(KERN_INVALID_NAME, mach_port_get_refs(mach_task_self(), replyTo, MACH_PORT_RIGHT_SEND_ONCE, &refs));
  // A second send through the spent name has no destination left.
  EXPECT_EQ(MACH_SEND_INVALID_DEST, mach_msg(&reply.Head, MACH_SEND_MSG, sizeof reply, 0, MACH_PORT_NULL, 0, 0));

  char expected[160];
  // Trace of the expected line: id 1000 + 100 = 1100; size 24 + 8 + 4 = 36; bits 0x1200 because
  // the send-once destination now sits in the local byte as 0x12 while remote is 0, the reply
  // having carried no port; ret -303 is MIG_BAD_ID printed with %d.
  std::snprintf(expected, sizeof expected, "kr=0 id=1100 size=36 bits=0x1200 remote=0 local=reply ret=-303 int_rep=%d",
                NDR_record.int_rep);
  EXPECT_EQ(expected, ReadLine(fromChild[0]));
  int status = -1;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Destroying the receive right also removes the endpoint's file.
  EXPECT_EQ(KERN_SUCCESS, mach_port_destroy(mach_task_self(), port));
  EXPECT_FALSE(std::filesystem::exists(m_root + endpoint));
  for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) ::close(fd);
}

// One port name is driven through a table of steps, each checked for its return code and for the
// send and receive counts left after it.
TEST_F(MachTest, ReferenceCounts) {
  mach_port_t task = mach_task_self();
  mach_port_t port;
  ASSERT_EQ(KERN_SUCCESS, mach_port_allocate(task, MACH_PORT_RIGHT_RECEIVE, &port));
  std::string endpoint = platform::mach::EndpointForPort(port);
  enum Op { insertSend, insertOtherName, modSend, modReceive, dealloc, rightForEndpoint };
  struct Step {
    Op op;
    int delta;
    kern_return_t expected;
    mach_port_urefs_t sendRefs;
    mach_port_urefs_t receiveRefs;
  } steps[] = {
      {modSend, 1, KERN_INVALID_RIGHT, 0, 1},  // no send right yet
      {dealloc, 0, KERN_INVALID_RIGHT, 0, 1},
      {insertSend, 0, KERN_SUCCESS, 1, 1},
      {modSend, 2, KERN_SUCCESS, 3, 1},
      {rightForEndpoint, 0, KERN_SUCCESS, 4, 1},  // the same port: the same name
      {modSend, -5, KERN_INVALID_VALUE, 4, 1},
      {insertOtherName, 0, KERN_INVALID_VALUE, 4, 1},
      {dealloc, 0, KERN_SUCCESS, 3, 1},
      {modSend, -3, KERN_SUCCESS, 0, 1},  // the receive right keeps the name
      {modReceive, 2, KERN_INVALID_VALUE, 0, 1},
      {modReceive, -1, KERN_SUCCESS, 0, 0},  // the name is gone with its last right
  };
  // Trace: insertSend gives 1 send reference, +2 makes 3, SendRightForEndpoint returns the same
  // name and adds one for 4, -5 would go below zero and is refused, dealloc drops to 3, -3 to 0
  // while the receive right keeps the name, and receive -1 removes the name.
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    kern_return_t kr = KERN_FAILURE;
    switch (s.op) {
      case insertSend: kr = mach_port_insert_right(task, port, port, MACH_MSG_TYPE_MAKE_SEND); break;
      case insertOtherName: kr = mach_port_insert_right(task, port + 1, port, MACH_MSG_TYPE_MAKE_SEND); break;
      case modSend: kr = mach_port_mod_refs(task, port, MACH_PORT_RIGHT_SEND, s.delta); break;
      case modReceive: kr = mach_port_mod_refs(task, port, MACH_PORT_RIGHT_RECEIVE, s.delta); break;
      case dealloc: kr = mach_port_deallocate(task, port); break;
      case rightForEndpoint:
        kr = platform::mach::SendRightForEndpoint(endpoint) == port ? KERN_SUCCESS : KERN_FAILURE;
        break;
    }
    EXPECT_EQ(s.expected, kr) << "step " << i;
    // The 99 seeds catch a query that leaves its output untouched; every step expects the written
    // count, including 0 once the name is gone.
    mach_port_urefs_t send = 99, receive = 99;
    // The name vanishes only when both counts reach 0, and each query then fails with
    // KERN_INVALID_NAME.
    kern_return_t expectedQuery = s.receiveRefs == 0 && s.sendRefs == 0 ? KERN_INVALID_NAME : KERN_SUCCESS;
    EXPECT_EQ(expectedQuery, mach_port_get_refs(task, port, MACH_PORT_RIGHT_SEND, &send)) << "step " << i;
    EXPECT_EQ(expectedQuery, mach_port_get_refs(task, port, MACH_PORT_RIGHT_RECEIVE, &receive)) << "step " << i;
    EXPECT_EQ(s.sendRefs, send) << "step " << i;
    EXPECT_EQ(s.receiveRefs, receive) << "step " << i;
  }
  // With its last right gone, the endpoint's file is removed and the endpoint no longer yields a
  // right.
  EXPECT_FALSE(std::filesystem::exists(m_root + endpoint));
  EXPECT_EQ(MACH_PORT_NULL, platform::mach::SendRightForEndpoint(endpoint));
}

TEST_F(MachTest, ReceiveTimesOutOnThePlatformClock) {
  // The platform clock now runs 50 times faster than real time.
  clk::UseScaled(50);
  mach_port_t port;
  ASSERT_EQ(KERN_SUCCESS, mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &port));
  ReceiveBuffer buf{};
  auto start = std::chrono::steady_clock::now();
  // 2 s on a 50x clock: 40 ms.
  EXPECT_EQ(MACH_RCV_TIMED_OUT, mach_msg(&buf.head, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof buf, port, 2000, 0));
  double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The 35 ms floor leaves slack under 40 ms; the 1 s ceiling catches a receive timed on the real
  // clock, which would take the full 2 s.
  EXPECT_GE(real, 0.035);
  EXPECT_LT(real, 1.0);

  // From here time moves only through Advance.
  clk::UseManual(1.0e9);
  std::atomic<mach_msg_return_t> result{-1};
  std::thread waiter([&] {
    ReceiveBuffer b{};
    result = mach_msg(&b.head, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof b, port, 1000, 0);
  });
  // The waiter takes its deadline from the clock as it starts: let it do so first.
  EXPECT_TRUE(clk::AwaitManualPolls(1));
  // 0.75 s of the 1 s time-out has passed, so the receive must still be pending and result keeps
  // its -1 start value.
  clk::Advance(0.75);
  EXPECT_TRUE(clk::AwaitManualPolls(2));
  EXPECT_EQ(-1, result.load());
  // 0.25 s more reaches the 1 s deadline exactly, which ends the receive with a time-out and lets
  // join return.
  clk::Advance(0.25);
  waiter.join();
  EXPECT_EQ(MACH_RCV_TIMED_OUT, result.load());
  mach_port_destroy(mach_task_self(), port);
}

// port has a send right under its own name; gone gets a send right through its endpoint and then
// loses its receive right, leaving toGone a send name with no receiver behind it.
TEST_F(MachTest, MessageErrors) {
  mach_port_t task = mach_task_self();
  mach_port_t port, gone;
  ASSERT_EQ(KERN_SUCCESS, mach_port_allocate(task, MACH_PORT_RIGHT_RECEIVE, &port));
  ASSERT_EQ(KERN_SUCCESS, mach_port_insert_right(task, port, port, MACH_MSG_TYPE_MAKE_SEND));
  ASSERT_EQ(KERN_SUCCESS, mach_port_allocate(task, MACH_PORT_RIGHT_RECEIVE, &gone));
  mach_port_t toGone = platform::mach::SendRightForEndpoint(platform::mach::EndpointForPort(gone));
  ASSERT_EQ(gone, toGone);
  ASSERT_EQ(KERN_SUCCESS, mach_port_mod_refs(task, gone, MACH_PORT_RIGHT_RECEIVE, -1));

  // Each case sends a bare header of c.size bytes: 24 is the header alone and 20 falls short of
  // it.
  struct Case {
    const char* what;
    mach_port_t dest;
    mach_msg_type_name_t destType;
    mach_port_t reply;
    mach_msg_type_name_t replyType;
    mach_msg_size_t size;
    mach_msg_return_t expected;
  } cases[] = {
      {"unknown name", 0x7777, MACH_MSG_TYPE_COPY_SEND, 0, 0, 24, MACH_SEND_INVALID_DEST},
      {"smaller than a header", port, MACH_MSG_TYPE_COPY_SEND, 0, 0, 20, MACH_SEND_MSG_TOO_SMALL},
      {"larger than the limit", port, MACH_MSG_TYPE_COPY_SEND, 0, 0, platform::mach::kMaxMessageSize + 4,
       MACH_SEND_TOO_LARGE},
      {"destroyed port", toGone, MACH_MSG_TYPE_COPY_SEND, 0, 0, 24, MACH_SEND_INVALID_DEST},
      {"send-once from a send right", port, MACH_MSG_TYPE_MOVE_SEND_ONCE, 0, 0, 24, MACH_SEND_INVALID_DEST},
      {"bad disposition", port, 7, 0, 0, 24, MACH_SEND_INVALID_HEADER},
      {"reply without a receive right", port, MACH_MSG_TYPE_COPY_SEND, toGone, MACH_MSG_TYPE_MAKE_SEND_ONCE, 24,
       MACH_SEND_INVALID_REPLY},
      {"good", port, MACH_MSG_TYPE_COPY_SEND, 0, 0, 24, MACH_MSG_SUCCESS},
  };
  // The buffer runs 8 bytes past the limit, so the too-large case has every byte it claims.
  std::vector<uint8_t> big(platform::mach::kMaxMessageSize + 8);
  for (const Case& c : cases) {
    auto* h = reinterpret_cast<mach_msg_header_t*>(big.data());
    *h = mach_msg_header_t{MACH_MSGH_BITS(c.destType, c.replyType), c.size, c.dest, c.reply, 0, 5};
    EXPECT_EQ(c.expected, mach_msg(h, MACH_SEND_MSG, c.size, 0, 0, 0, 0)) << c.what;
  }
  // The one good message is there, but too large for a 30-byte buffer: it is destroyed.
  ReceiveBuffer buf{};
  // A time-out of 0 makes each receive return at once; the time-out that follows shows the failed
  // receive took the message off the queue rather than leaving it.
  EXPECT_EQ(MACH_RCV_TOO_LARGE, mach_msg(&buf.head, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, 20, port, 0, 0));
  EXPECT_EQ(MACH_RCV_TIMED_OUT, mach_msg(&buf.head, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof buf, port, 0, 0));
  // toGone names no receive right in this task, so receiving on it fails.
  EXPECT_EQ(MACH_RCV_INVALID_NAME, mach_msg(&buf.head, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof buf, toGone, 0, 0));
  EXPECT_STREQ("receive: timed out", mach_error_string(MACH_RCV_TIMED_OUT));
  EXPECT_STREQ("unknown error code", mach_error_string(12345));
  // Releases both names so no right outlives the test.
  mach_port_destroy(task, port);
  mach_port_destroy(task, toGone);
}

// Each message is handed to the callout on the loop's thread, which answers it.
struct EchoServer {
  std::vector<mach_msg_id_t> ids;
  std::thread::id thread;
};

// Answers with id + 100 and puts the size the callout was handed into RetCode, so a 44-byte
// Request with id 7 comes back as "107:44".
void Echo(CFMachPortRef, void* msg, CFIndex size, void* info) {
  auto* server = static_cast<EchoServer*>(info);
  auto* in = static_cast<mach_msg_header_t*>(msg);
  server->ids.push_back(in->msgh_id);
  server->thread = std::this_thread::get_id();
  mig_reply_error_t reply{};
  // The reply moves the send-once right that arrived in the request's remote field.
  reply.Head.msgh_bits = MACH_MSGH_BITS_REMOTE(in->msgh_bits);
  reply.Head.msgh_size = sizeof reply;
  reply.Head.msgh_remote_port = in->msgh_remote_port;
  reply.Head.msgh_id = in->msgh_id + 100;
  reply.RetCode = static_cast<kern_return_t>(size);
  EXPECT_EQ(MACH_MSG_SUCCESS, mach_msg(&reply.Head, MACH_SEND_MSG, sizeof reply, 0, MACH_PORT_NULL, 0, 0));
}

TEST_F(MachConcurrency, CFMachPortSourceHandsEveryMessageToTheCallout) {
  mach_port_t task = mach_task_self();
  mach_port_t port;
  ASSERT_EQ(KERN_SUCCESS, mach_port_allocate(task, MACH_PORT_RIGHT_RECEIVE, &port));
  ASSERT_EQ(KERN_SUCCESS, mach_port_insert_right(task, port, port, MACH_MSG_TYPE_MAKE_SEND));
  EchoServer server;
  CFMachPortContext ctx{0, &server, nullptr, nullptr, nullptr};
  Boolean shouldFree = true;
  // ctx passes &server as the callout's info; shouldFree coming back false shows a new CFMachPort
  // was made for this port.
  CFRef<CFMachPortRef> cfPort(CFMachPortCreateWithPort(nullptr, port, Echo, &ctx, &shouldFree));
  ASSERT_TRUE(cfPort);
  EXPECT_FALSE(shouldFree);
  EXPECT_EQ(port, CFMachPortGetPort(cfPort.get()));

  std::atomic<CFRunLoopRef> loop{nullptr};
  std::atomic<SInt32> lastResult{0};
  std::thread::id loopThreadId;
  // The loop thread adds the source to its own run loop and only then publishes loop, so the spin
  // below ends only once messages can be delivered.
  std::thread loopThread([&] {
    loopThreadId = std::this_thread::get_id();
    CFRef<CFRunLoopSourceRef> source(CFMachPortCreateRunLoopSource(nullptr, cfPort.get(), 0));
    CFRunLoopAddSource(CFRunLoopGetCurrent(), source.get(), kCFRunLoopDefaultMode);
    // loop holds its own retain, so the run loop stays valid for CFRunLoopWakeUp even after the
    // thread leaves it; it is released after join.
    loop = static_cast<CFRunLoopRef>(const_cast<void*>(CFRetain(CFRunLoopGetCurrent())));
    SInt32 r;
    // Runs in 1000 s slices until the loop returns anything other than a time-out; after
    // invalidation that is kCFRunLoopRunFinished.
    do r = CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1000, false);
    while (r == kCFRunLoopRunTimedOut);
    lastResult = r;
  });
  while (!loop) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  mach_port_t reply;
  ASSERT_EQ(KERN_SUCCESS, mach_port_allocate(task, MACH_PORT_RIGHT_RECEIVE, &reply));
  std::vector<std::string> answers;
  // Each request is sent and its reply awaited in one mach_msg with a 10000 ms limit, so ids 7, 8
  // and 9 are answered one at a time, in order.
  for (mach_msg_id_t id : {7, 8, 9}) {
    union {
      Request req;
      ReceiveBuffer rcv;
    } msg{};
    msg.req.head = {MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE), sizeof(Request), port,
                    reply, 0, id};
    ASSERT_EQ(MACH_MSG_SUCCESS, mach_msg(&msg.req.head, MACH_SEND_MSG | MACH_RCV_MSG | MACH_RCV_TIMEOUT,
                                         sizeof(Request), sizeof msg, reply, 10000, 0));
    const auto* r = reinterpret_cast<const mig_reply_error_t*>(&msg);
    answers.push_back(std::to_string(r->Head.msgh_id) + ":" + std::to_string(r->RetCode));
  }
  EXPECT_EQ((std::vector<std::string>{"107:44", "108:44", "109:44"}), answers);

  // Invalidating the port removes its source; the loop has nothing left and finishes.
  CFMachPortInvalidate(cfPort.get());
  EXPECT_FALSE(CFMachPortIsValid(cfPort.get()));
  // The wake-up makes the loop look again, find no source left, and return.
  CFRunLoopWakeUp(loop);
  loopThread.join();
  if (loop) CFRelease(loop);
  EXPECT_EQ(kCFRunLoopRunFinished, lastResult.load());
  // join orders the callout's writes to server before these reads.
  EXPECT_EQ((std::vector<mach_msg_id_t>{7, 8, 9}), server.ids);
  EXPECT_EQ(loopThreadId, server.thread);
  mach_port_destroy(task, reply);
  mach_port_destroy(task, port);
}

// Destroying the receive right invalidates both the CFMachPort and its source, and the dead name
// can no longer back a new CFMachPort.
TEST_F(MachTest, DestroyedReceiveRightInvalidatesTheCFMachPort) {
  mach_port_t port;
  ASSERT_EQ(KERN_SUCCESS, mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &port));
  CFRef<CFMachPortRef> cfPort(CFMachPortCreateWithPort(nullptr, port, Echo, nullptr, nullptr));
  CFRef<CFRunLoopSourceRef> source(CFMachPortCreateRunLoopSource(nullptr, cfPort.get(), 0));
  EXPECT_TRUE(CFMachPortIsValid(cfPort.get()));
  EXPECT_TRUE(CFRunLoopSourceIsValid(source.get()));
  mach_port_destroy(mach_task_self(), port);
  EXPECT_FALSE(CFMachPortIsValid(cfPort.get()));
  EXPECT_FALSE(CFRunLoopSourceIsValid(source.get()));
  EXPECT_EQ(nullptr, CFMachPortCreateWithPort(nullptr, port, Echo, nullptr, nullptr));
}

// Runs `body` in a child as uid and gid 65534 and returns what it wrote.
std::string AsNobody(const std::function<std::string()>& body) {
  // The child writes exactly one line on out, the failure note or body's result, and the parent
  // returns it; the exit status is collected but not checked.
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    // Groups and gid are dropped before uid, because once the uid changes the child may no longer
    // change them.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
      WriteLine(out[1], "cannot become uid 65534");
      ::_exit(0);
    }
    WriteLine(out[1], body());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text = ReadLine(out[0]);
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return text;
}

// Only a holder of a send right may send: another user who knows or guesses a port's name, or
// lists its folder, gets nowhere, and a datagram that reaches the socket anyway is dropped.
TEST_F(MachTest, AnotherUserCannotSendToAPortByItsName) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  // A root every user may enter, as a system's is.
  ASSERT_EQ(0, ::chmod(m_root.c_str(), 0755));
  mach_port_t port;
  ASSERT_EQ(KERN_SUCCESS, mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &port));
  ASSERT_EQ(KERN_SUCCESS, mach_port_insert_right(mach_task_self(), port, port, MACH_MSG_TYPE_MAKE_SEND));
  std::string endpoint = platform::mach::EndpointForPort(port);
  std::string hostPath = m_root + endpoint;
  // folder is the endpoint's directory, the one the other user tries to list.
  std::string folder = hostPath.substr(0, hostPath.rfind('/'));

  EXPECT_EQ(AsNobody([&] {
              std::string seen;
              // Each probe that succeeds adds to seen, so "nothing" means all three failed: no
              // send right, no listing and no connect.
              if (platform::mach::SendRightForEndpoint(endpoint) != MACH_PORT_NULL) seen += "send right; ";
              if (DIR* d = ::opendir(folder.c_str())) {
                ::closedir(d);
                seen += "listed; ";
              }
              int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
              sockaddr_un addr{};
              addr.sun_family = AF_UNIX;
              std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", hostPath.c_str());
              if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) seen += "connected; ";
              ::close(fd);
              return seen.empty() ? std::string("nothing") : seen;
            }),
            "nothing");

  // A descriptor of the socket that leaked to the other user: what it sends is dropped, and the
  // owner's own message after it is the one received.
  int leaked = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(hostPath.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, hostPath.c_str(), hostPath.size() + 1);
  // The owner connects the socket; the forked child inherits the descriptor and sends through it
  // as uid 65534.
  ASSERT_EQ(0, ::connect(leaked, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  EXPECT_EQ(AsNobody([&] {
              struct {
                // forged puts fixed leading fields ahead of a Request; its id 1666 tells it apart
                // from the owner's 1000 sent below.
                uint32_t magic = 0x4d43484d;
                uint8_t destType = MACH_MSG_TYPE_PORT_SEND;
                uint8_t replyType = 0;
                uint16_t replyPathLength = 0;
                Request req{};
              } forged;
              forged.req.head.msgh_size = sizeof(Request);
              forged.req.head.msgh_id = 1666;
              return ::send(leaked, &forged, sizeof forged, 0) == static_cast<ssize_t>(sizeof forged) ? "sent"
                                                                                                   : "not sent";
            }),
            "sent");
  ::close(leaked);
  // Sent after the forged datagram, so a forged message that had been accepted would be received
  // first and fail the id check.
  Request own{};
  own.head.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0);
  own.head.msgh_size = sizeof own;
  own.head.msgh_remote_port = port;
  own.head.msgh_id = 1000;
  ASSERT_EQ(MACH_MSG_SUCCESS, mach_msg(&own.head, MACH_SEND_MSG, sizeof own, 0, MACH_PORT_NULL, 0, MACH_PORT_NULL));
  ReceiveBuffer in{};
  ASSERT_EQ(MACH_MSG_SUCCESS,
            mach_msg(&in.head, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof in, port, 10000, MACH_PORT_NULL));
  EXPECT_EQ(1000, in.head.msgh_id) << "the other user's message was not dropped";
  EXPECT_EQ(KERN_SUCCESS, mach_port_destroy(mach_task_self(), port));
}

}  // namespace
