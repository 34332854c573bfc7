#pragma once
// Stream multiplexing with the yamux protocol over one byte stream (a TCP connection, or a
// stream of an outer session). Both roles: the client opens odd stream ids, the server even
// ones. A session runs two threads of its own: a reader that dispatches incoming frames and
// a control thread for keep-alive pings, timers and the replies the reader owes; data and
// window updates are written by the threads that read and write the streams.
//
// By concept: frame.h (wire format, error texts), config.h (settings and their check),
// session.h (Session), stream.h (Stream).
#include "tavlo/yamux/config.h"
#include "tavlo/yamux/frame.h"
#include "tavlo/yamux/session.h"
#include "tavlo/yamux/stream.h"
