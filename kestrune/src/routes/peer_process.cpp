/*
 * Tells whether a process holds the client end of a loopback TCP connection, using Linux's /proc.
 * The kernel's TCP table yields the socket's inode for the pair of addresses, and the process's
 * open descriptors are then searched for a link naming that inode. Whatever cannot be read counts
 * as no match.
 */
#include "routes/peer_process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

// "0100007F:1F90": the address as the kernel prints it (its own byte order) and the port.
std::string KernelAddress(in_addr_t address, uint16_t port) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(address), static_cast<unsigned>(port));
  return text;
}

// The inode of the established socket from `local` to `remote`, or 0.
unsigned long SocketInode(const std::string& local, const std::string& remote) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  // The row limit keeps the scan finite however long the table is.
  for (int rows = 0; rows < 1 << 20 && std::getline(table, line); ++rows) {
    std::istringstream fields(line);
    std::string slot, local_field, remote_field, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    fields >> slot >> local_field >> remote_field >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    // State "01" is an established connection; sockets in other states are passed over.
    if (fields && local_field == local && remote_field == remote && state == "01") return inode;
  }
  return 0;
}

}  // namespace

bool LoopbackPeerBelongsTo(pid_t pid, const std::string& peer_address, uint16_t peer_port, uint16_t server_port) {
  in_addr peer{};
  if (pid <= 0 || inet_pton(AF_INET, peer_address.c_str(), &peer) != 1 || (ntohl(peer.s_addr) >> 24) != 127) return false;
  const unsigned long inode =
      SocketInode(KernelAddress(peer.s_addr, peer_port), KernelAddress(htonl(INADDR_LOOPBACK), server_port));
  if (inode == 0) return false;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  DIR* fds = opendir(folder.c_str());
  if (!fds) return false;
  bool found = false;
  char target[64];
  while (const dirent* entry = readdir(fds)) {
    const std::string path = folder + "/" + entry->d_name;
    // readlink adds no terminator, so the length it returns bounds the text. "." and ".." are not
    // links and fail here.
    const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    if (length > 0 && std::string(target, static_cast<size_t>(length)) == wanted) {
      found = true;
      break;
    }
  }
  closedir(fds);
  return found;
}
