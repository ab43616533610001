/*
 * Implements the dispatch table's registration and lookup, the reply dictionaries every handler
 * returns, and the uid test the server applies before requests that change the simulated machine.
 * Registration happens once while the server is built; lookups come later from session reader
 * threads.
 */
#include "Operations.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "CFUtil.h"
#include "Registry.h"
#include "platform/HostProtocol.h"

namespace simhost {

namespace key = platform::hostproto::key;

void OpTable::Add(const char* name, OpMode mode, OpHandler handler) {
  // emplace leaves an existing entry in place and reports false, so a second registration of a
  // name aborts at server construction.
  if (!m_entries.emplace(name, Entry{mode, std::move(handler), nullptr}).second) {
    std::fprintf(stderr, "simhost: operation \"%s\" registered twice\n", name);
    std::abort();
  }
}

void OpTable::Add(const char* name, ModeOf modeOf, OpHandler handler) {
  // Here the stored mode is only a placeholder: ModeFor asks modeOf on every request.
  if (!m_entries.emplace(name, Entry{OpMode::quick, std::move(handler), std::move(modeOf)}).second) {
    std::fprintf(stderr, "simhost: operation \"%s\" registered twice\n", name);
    std::abort();
  }
}

const OpTable::Entry* OpTable::Find(const std::string& name) const {
  auto it = m_entries.find(name);
  return it == m_entries.end() ? nullptr : &it->second;
}

std::vector<std::string> OpTable::Names() const {
  std::vector<std::string> out;
  // std::map keeps the names sorted, so the list comes out in alphabetical order.
  for (const auto& [name, entry] : m_entries) out.push_back(name);
  return out;
}

OpReply ReplyStatus(int kr) {
  auto reply = cf::Dict();
  cf::Set(reply.get(), key::kKr, static_cast<int64_t>(kr));
  return reply;
}

OpReply ReplyError(const std::string& text, int kr) {
  OpReply reply = ReplyStatus(kr);
  cf::Set(reply.get(), key::kError, text);
  return reply;
}

// Root, or the effective uid of the host process itself.
bool MayChangeMachine(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

OpReply NotPermitted() {
  OpReply reply = ReplyError("only root and the user running the host may change the simulated machine", kSimNotPermitted);
  cf::SetBool(reply.get(), key::kNotPermitted, true);
  return reply;
}

}  // namespace simhost
