// FakeDiscwarden: a stand-in daemon for the client library's tests. Its name holds "Discwarden",
// so the library finds it in the process table, and it serves "Discwarden-<pid>" with scripted
// replies:
//   FakeDiscwarden REQUEST_LOG CODE=REPLY...
// Each CODE=REPLY answers the next request of that code, in order: REPLY is hexadecimal bytes,
// "" for an empty reply or "-" for none. A request with no scripted answer left gets none. Every
// request is appended to REQUEST_LOG as "CODE HEX". It prints "ready" once it serves.
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/CFMessagePort.h"
#include "platform/CFRef.h"
#include "platform/CFRunLoop.h"

namespace {

std::string g_requestLog;
std::map<std::string, std::vector<std::string>> g_script;

std::string CodeText(SInt32 i_id) {
  UInt32 code = static_cast<UInt32>(i_id);
  return {static_cast<char>(code >> 24), static_cast<char>(code >> 16), static_cast<char>(code >> 8), static_cast<char>(code)};
}

CFDataRef Answer(CFMessagePortRef, SInt32 i_id, CFDataRef i_dataRef, void*) {
  std::string code = CodeText(i_id);
  std::string hex;
  for (CFIndex i = 0; i_dataRef != nullptr && i < CFDataGetLength(i_dataRef); ++i) {
    char byte[3];
    snprintf(byte, sizeof byte, "%02x", CFDataGetBytePtr(i_dataRef)[i]);
    hex += byte;
  }
  if (FILE* logP = fopen(g_requestLog.c_str(), "a")) {
    fprintf(logP, "%s %s\n", code.c_str(), hex.c_str());
    fclose(logP);
  }
  std::vector<std::string>& answers = g_script[code];
  if (answers.empty()) return nullptr;
  std::string reply = answers.front();
  answers.erase(answers.begin());
  if (reply == "-") return nullptr;
  std::vector<UInt8> bytes;
  for (size_t i = 0; i + 1 < reply.size(); i += 2) bytes.push_back(static_cast<UInt8>(std::stoul(reply.substr(i, 2), nullptr, 16)));
  return CFDataCreate(nullptr, bytes.data(), static_cast<CFIndex>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  g_requestLog = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string entry = argv[i];
    size_t equals = entry.find('=');
    if (equals != 4) return 64;
    g_script[entry.substr(0, 4)].push_back(entry.substr(5));
  }
  std::string name = "Discwarden-" + std::to_string(getpid());
  CFRef<CFStringRef> nameRef(CFStringCreateWithCString(nullptr, name.c_str(), kCFStringEncodingUTF8));
  CFRef<CFMessagePortRef> port(CFMessagePortCreateLocal(nullptr, nameRef.get(), Answer, nullptr, nullptr));
  if (!port) return 1;
  CFRef<CFRunLoopSourceRef> source(CFMessagePortCreateRunLoopSource(nullptr, port.get(), 0));
  CFRunLoopAddSource(CFRunLoopGetCurrent(), source.get(), kCFRunLoopDefaultMode);
  printf("ready\n");
  fflush(stdout);
  CFRunLoopRun();
  return 0;
}
