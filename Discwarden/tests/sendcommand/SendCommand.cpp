// discwarden_send: one command to a daemon's port, for the tests that run the daemon as a
// process. Prints the reply in hexadecimal ("reply 0601 0000"), "none", or "error N".
//   discwarden_send [--user UID GID] [--leave] PORT CODE [HEXBYTES]
// --user drops to that user (and no supplementary groups) before connecting; --leave sends the
// request and ends at once without reading the reply.
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/CFMessagePort.h"
#include "platform/CFRef.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool shouldLeave = false;
  while (!args.empty() && args[0].rfind("--", 0) == 0) {
    if (args[0] == "--user" && args.size() >= 3) {
      gid_t gid = static_cast<gid_t>(strtoul(args[2].c_str(), nullptr, 10));
      uid_t uid = static_cast<uid_t>(strtoul(args[1].c_str(), nullptr, 10));
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) return 70;
      args.erase(args.begin(), args.begin() + 3);
    } else if (args[0] == "--leave") {
      shouldLeave = true;
      args.erase(args.begin());
    } else {
      return 64;
    }
  }
  if (args.size() < 2 || args.size() > 3 || args[1].size() != 4) return 64;
  const std::string& code = args[1];
  SInt32 messageId = static_cast<SInt32>((static_cast<UInt32>(static_cast<unsigned char>(code[0])) << 24) |
                                         (static_cast<UInt32>(static_cast<unsigned char>(code[1])) << 16) |
                                         (static_cast<UInt32>(static_cast<unsigned char>(code[2])) << 8) |
                                         static_cast<UInt32>(static_cast<unsigned char>(code[3])));
  std::vector<UInt8> bytes;
  if (args.size() == 3)
    for (size_t i = 0; i + 1 < args[2].size(); i += 2) bytes.push_back(static_cast<UInt8>(strtoul(args[2].substr(i, 2).c_str(), nullptr, 16)));
  CFRef<CFStringRef> name(CFStringCreateWithCString(nullptr, args[0].c_str(), kCFStringEncodingUTF8));
  CFRef<CFMessagePortRef> port(CFMessagePortCreateRemote(nullptr, name.get()));
  if (!port) {
    printf("error no-port\n");
    return 1;
  }
  CFRef<CFDataRef> data(CFDataCreate(nullptr, bytes.data(), static_cast<CFIndex>(bytes.size())));
  if (shouldLeave) {
    // One way: the request goes, nothing waits for the answer.
    SInt32 status = CFMessagePortSendRequest(port.get(), messageId, data.get(), 10, 0, nullptr, nullptr);
    printf("sent %d\n", static_cast<int>(status));
    fflush(stdout);
    _exit(0);
  }
  CFDataRef replyRef = nullptr;
  SInt32 status = CFMessagePortSendRequest(port.get(), messageId, data.get(), 600, 600, kCFRunLoopDefaultMode, &replyRef);
  if (status != kCFMessagePortSuccess) {
    printf("error %d\n", static_cast<int>(status));
    return 1;
  }
  CFRef<CFDataRef> reply(replyRef);
  if (!reply) {
    printf("none\n");
    return 0;
  }
  printf("reply");
  const UInt8* p = CFDataGetBytePtr(reply.get());
  for (CFIndex i = 0; i < CFDataGetLength(reply.get()); ++i) printf("%s%02x", i % 4 == 0 ? " " : "", p[i]);
  printf("\n");
  return 0;
}
