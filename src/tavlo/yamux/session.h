#pragma once
// A yamux session over one connection: opens and accepts streams, pings, goes away, ends.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/error.h"
#include "tavlo/rw/stream.h"
#include "tavlo/yamux/config.h"
#include "tavlo/yamux/stream.h"

namespace zorvane::tavlo::yamux {

class Session {
 public:
  // Starts a session over conn (which the session closes when it ends).
  static Result<std::shared_ptr<Session>> Client(std::shared_ptr<tavlo::rw::Stream> conn, Config cfg);
  static Result<std::shared_ptr<Session>> Server(std::shared_ptr<tavlo::rw::Stream> conn, Config cfg);
  // Closes the session (every stream ends) and joins its threads.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Result<std::shared_ptr<Stream>> OpenStream();
  // Waits for the next stream the peer opens, until the deadline or the session's end.
  Result<std::shared_ptr<Stream>> AcceptStream(rw::Deadline d = rw::kNoDeadline);
  // Ends the session: every stream fails, the connection is closed, threads are joined.
  Result<> Close();
  // Tells the peer to open no more streams; streams already open go on.
  Result<> GoAway();
  // Round trip of one ping.
  Result<std::chrono::nanoseconds> Ping();
  bool IsClosed() const;
  // Blocks until the session has ended; returns why.
  Error Wait() const;
  int NumStreams() const;
  std::string LocalAddr() const;
  std::string RemoteAddr() const;

 private:
  Session() = default;
  static Result<std::shared_ptr<Session>> Start(std::shared_ptr<tavlo::rw::Stream> conn, Config cfg,
                                                bool client);
  std::shared_ptr<detail::Core> core_;
  std::thread reader_, control_;
  std::mutex join_mu_;
};

}  // namespace zorvane::tavlo::yamux
