#pragma once

// The MySQL protocol as the fake central servers of the tests speak it, on
// every platform: the packets of a greeting and an answer, and sessions of
// servers that answer too slowly.  A session runs on the link of any
// platform's fake server (fake_server.h).

#include <chrono>
#include <string>

#include "clients/fake_server.h"

namespace cvb::test {

// One packet of the MySQL protocol: 3 bytes of length, a sequence number.
inline std::string Packet(unsigned char sequence, const std::string& payload) {
  std::string p;
  p += static_cast<char>(payload.size() & 0xff);
  p += static_cast<char>((payload.size() >> 8) & 0xff);
  p += static_cast<char>((payload.size() >> 16) & 0xff);
  p += static_cast<char>(sequence);
  return p + payload;
}

inline bool ReadPacket(SessionLink& link, std::string& payload) {
  std::string header;
  if (!link.Receive(4, header)) return false;
  const std::size_t size = static_cast<unsigned char>(header[0]) |
                           static_cast<unsigned char>(header[1]) << 8 |
                           static_cast<unsigned char>(header[2]) << 16;
  return link.Receive(size, payload);
}

// The server's greeting: protocol 10, asking for mysql_native_password, with
// or without TLS among its capabilities.
inline std::string Greeting(bool offers_tls) {
  std::string g =
      "\x0a"
      "5.5.5-10.11.0-MariaDB-fake";
  g += '\0';
  g += std::string("\x01\x00\x00\x00", 4);  // connection id
  g += "abcdefgh";                          // first part of the scramble
  g += '\0';
  // LONG_PASSWORD, FOUND_ROWS, LONG_FLAG, CONNECT_WITH_DB, PROTOCOL_41,
  // TRANSACTIONS, SECURE_CONNECTION (+ SSL); then MULTI_RESULTS, PLUGIN_AUTH.
  const unsigned low = 0xA20F | (offers_tls ? 0x0800 : 0);
  g += static_cast<char>(low & 0xff);
  g += static_cast<char>(low >> 8);
  g += '\x2d';                      // utf8mb4_general_ci
  g += std::string("\x02\x00", 2);  // status: autocommit
  g += std::string("\x0a\x00", 2);
  g += '\x15';  // scramble length 21
  g += std::string(10, '\0');
  g += "ijklmnopqrst";  // second part of the scramble
  g += '\0';
  g += "mysql_native_password";
  g += '\0';
  return g;
}

inline const std::string kOk("\x00\x00\x00\x02\x00\x00\x00", 7);
// An error packet: 0xff, the code 1045, '#', the state 28000, the text.
inline const std::string kAccessDenied = std::string("\xff\x15\x04#28000", 9) + "Access denied";

// A byte every 300 ms: no read waits as long as the time-out of 1 s.
inline constexpr std::chrono::milliseconds kTrickle{300};

// Greets one byte at a time.
inline void TrickleTheGreeting(SessionLink& link) {
  link.Trickle(Packet(0, Greeting(false)), kTrickle);
  link.Silence();
}

// Accepts any login, takes the question and answers it one byte at a time.
inline void TrickleTheAnswer(SessionLink& link) {
  link.Send(Packet(0, Greeting(false)));
  std::string packet;
  if (!ReadPacket(link, packet)) return;
  link.Send(Packet(2, kOk));
  if (!ReadPacket(link, packet)) return;
  link.Trickle(Packet(1, std::string(1000, '\x01')), kTrickle);
  link.Silence();
}

// Accepts any login, then never answers again.
inline void StopAnsweringAfterLogin(SessionLink& link) {
  link.Send(Packet(0, Greeting(false)));
  std::string login;
  if (ReadPacket(link, login)) link.Send(Packet(2, kOk));
  link.Silence();
}

// Refuses the login with an error text that holds `forged_line`, a line of
// the activity log after a line break of its own.
inline AnyFakeServer::Session RefuseWithAForgedLine(std::string forged_line) {
  return [forged_line](SessionLink& link) {
    link.Send(Packet(0, Greeting(false)));
    std::string login;
    if (!ReadPacket(link, login)) return;
    link.Send(Packet(2, std::string("\xff\x15\x04#28000", 9) + "Access denied\r\n" + forged_line));
    link.Silence();
  };
}

}  // namespace cvb::test
