#pragma once
// The management server of the tests: the server side of zorvane-devserver on an ephemeral
// loopback port, with its in-memory state and per-method reply hooks.
#include "devserver/server.h"

namespace zorvane::testpeer {

using Request = devserver::Request;

class MgmtPeer : public devserver::MgmtServer {
 public:
  MgmtPeer() { (void)Listen("127.0.0.1", 0); }
};

}  // namespace zorvane::testpeer
