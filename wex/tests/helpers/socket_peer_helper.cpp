// The two ends of the socket tests' two-process runs.
//   serve <port-file> <data-file>: listens on a port found by the port search, writes the
//     port, accepts one client, receives the 20-byte header and the 1 MiB body into the
//     data file, then receives once more; prints "first=0x... next=0x...".
//   send <host> <port> <proxy-type> <proxy-host> <proxy-port> <user> <password>:
//     connects (through the proxy when the type is not 0) and sends the header and the
//     body with one SendMsg; prints "connect=0x... send=0x...".
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "wex/proxy.h"
#include "wex/socket.h"

namespace {

constexpr int kHeaderLength = 20;
constexpr int kBodyLength = 1 << 20;

std::vector<char> Pattern(int length, int seed) {
  std::vector<char> bytes(static_cast<size_t>(length));
  for (int i = 0; i < length; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>((i * 131 + seed) & 0xFF);
  return bytes;
}

int Serve(const char* port_file, const char* data_file) {
  CWexSocket server;
  uint16_t port = 0;
  uint32_t code = server.ServerV4(&port);
  if (code != 0) {
    std::printf("server=0x%08X\n", code);
    return 1;
  }
  std::string temporary = std::string(port_file) + ".tmp";
  std::ofstream(temporary) << port << "\n";
  std::rename(temporary.c_str(), port_file);

  // The client may take a while to start: keep accepting for up to half a minute.
  for (int attempt = 0; attempt < 6; ++attempt) {
    code = server.AcceptV4();
    if (code != CWexSocket::kAcceptTimeout) break;
  }
  if (code != 0) {
    std::printf("accept=0x%08X\n", code);
    return 1;
  }
  server.m_recvTimeout = 10000;
  std::vector<char> data(kHeaderLength + kBodyLength);
  uint32_t first = server.RecvData(data.data(), static_cast<int>(data.size()));
  std::ofstream(data_file, std::ios::binary).write(data.data(), static_cast<long>(data.size()));
  char more[kHeaderLength];
  uint32_t next = server.RecvData(more, sizeof more);
  std::printf("first=0x%08X next=0x%08X\n", first, next);
  close(server.m_socket);
  server.CloseListenSlots();
  return 0;
}

int Send(char** argv) {
  CWexProxy::GetInstance()->SetProxyInfo(std::atoi(argv[2]), argv[3], static_cast<uint16_t>(std::atoi(argv[4])),
                                         argv[5], argv[6]);
  CWexSocket client;
  // Room for a real proxy on a loaded machine (danted checks the password against the
  // system's account).
  client.m_connectTimeout = 15000;
  uint32_t connected = client.ConnectHost(argv[0], static_cast<uint16_t>(std::atoi(argv[1])));
  uint32_t sent = 0xFFFFFFFF;
  if (connected == 0) {
    std::vector<char> header = Pattern(kHeaderLength, 1);
    std::vector<char> body = Pattern(kBodyLength, 7);
    WexBuf first{kHeaderLength, header.data()};
    WexBuf second{kBodyLength, body.data()};
    sent = client.SendMsg(&first, &second);
    close(client.m_socket);
  }
  std::printf("connect=0x%08X send=0x%08X\n", connected, sent);
  return connected == 0 && sent == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc == 4 && std::strcmp(argv[1], "serve") == 0) return Serve(argv[2], argv[3]);
  if (argc == 9 && std::strcmp(argv[1], "send") == 0) return Send(argv + 2);
  std::fprintf(stderr, "usage: serve <port-file> <data-file> | send <host> <port> <type> <proxy> <pport> <user> <pass>\n");
  return 2;
}
