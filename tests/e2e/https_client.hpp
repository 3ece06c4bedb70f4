// A minimal HTTPS/1.1 client for end-to-end tests: one request per connection to
// 127.0.0.1, any certificate accepted, and the certificate it was served reported
// as the client would pin it (SHA-256 of the DER form, lower-case hex).
#pragma once

#include <functional>
#include <string>

namespace vorlane::e2e {

struct HTTPSReply {
  std::string fingerprint;  // of the certificate the server sent
  std::string chainPEM;     // every certificate the server sent, leaf first
  int status = 0;           // 0 when no HTTP reply came
  std::string head;         // status line and header fields
  std::string body;
  std::string error;        // why the exchange failed, if it did
};

// Sends `request` as written (it should say "Connection: close") and reads the
// reply to the end of the connection. serverName, when not empty, is sent as SNI;
// `sent`, when given, is called once the request has been written.
HTTPSReply HTTPSRequest(int port, const std::string& request, const std::string& serverName = "",
                        const std::function<void()>& sent = {});

// "GET <path>" with the given Host header.
HTTPSReply HTTPSGet(int port, const std::string& path, const std::string& host = "127.0.0.1",
                    const std::string& serverName = "");

}  // namespace vorlane::e2e
