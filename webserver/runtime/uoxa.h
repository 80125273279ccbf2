// The web agent's runtime: the map of its families.
//
//   balloc.h    block allocator (all dynamic memory of the agent)
//   ringq.h     growable ring queues
//   value.h     tagged values
//   sym.h       hash symbol tables
//   handle.h    handle arrays
//   fmt.h       formatting into blocks
//   str.h       string and number helpers, product directory
//   base64.h    Base64 decoding and encoding
//   errtrace.h  error and trace reporting
//   oxasched.h  timed callbacks and the script dispatcher
//
// The socket records and the socket layer are a floor above, in
// http/sock.h, which the server's webs.h includes.
//
// Everything here is single-threaded process-wide state.
#pragma once

#include "runtime/balloc.h"
#include "runtime/ringq.h"
#include "runtime/value.h"
#include "runtime/sym.h"
#include "runtime/handle.h"
#include "runtime/fmt.h"
#include "runtime/str.h"
#include "runtime/base64.h"
#include "runtime/errtrace.h"
#include "runtime/oxasched.h"
