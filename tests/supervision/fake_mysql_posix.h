#pragma once

// The fake central servers of fake_mysql.h on the POSIX fake server.

#include <string>

#include "supervision/fake_mysql.h"
#include "supervision/fake_server_posix.h"

namespace cvb::test {

// The sessions of fake_mysql.h, for the links of this platform's fake server.
inline bool ReadPacket(FakeLink& link, std::string& payload) {
  return ReadPacketFrom(link, payload);
}
inline void TrickleTheGreeting(FakeLink& link) { TrickleTheGreetingTo(link); }
inline void TrickleTheAnswer(FakeLink& link) { TrickleTheAnswerTo(link); }

}  // namespace cvb::test
