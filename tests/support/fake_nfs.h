// A Pioneer player's NFS server for tests: a portmapper, MOUNT v1 (EXPORT, MNT) and NFS v2
// (LOOKUP, READ) over real UDP sockets, serving files given as bytes, with switches that make
// it misbehave the way broken or hostile players do.
//
// Each program has its own socket on `address` with a port the system picks (or the one
// asked for the portmapper); one thread named "fake-nfs" answers them all and ends when the
// FakeNfs is destroyed. Faults, files, counters and accessors may be used from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tulvex::testing {

struct FakeNfsFaults {
  bool never_answer = false;        // every call goes unanswered
  int wrong_xid_replies = 0;        // the first N calls are answered only with another xid
  bool stray_before_reply = false;  // a datagram with another xid precedes every reply
  bool truncate_reads = false;      // READ replies keep their data length but lose half the data
  bool nfs_not_offered = false;     // GETPORT answers 0 for the NFS program
  bool report_size_zero = false;    // LOOKUP reports every file's size as 0
  bool oversized_reads = false;     // READ answers up to 4x the count asked, as if it ignored it
  uint32_t mount_status = 0;        // non-zero: MNT fails with this status
  uint32_t lookup_status = 0;       // non-zero: LOOKUP fails with this status
  uint32_t read_status = 0;         // non-zero: READ fails with this status
  uint32_t accept_status = 0;       // non-zero: every reply is "not accepted" with this status
  uint32_t verifier_len = 0;        // bytes of the verifier body in every reply
  // When set (to a loopback address other than the server's), a "call denied" reply with the
  // right xid comes from that address before every reply, as another host could forge it.
  std::string spoof_from;
};

// What a file's attributes say besides its size.
struct FakeStamp {
  uint32_t mtime_s = 0;
  uint32_t fileid = 0;  // 0: a number of the fake's own, the same for the life of the fake
};

struct FakeNfsOptions {
  std::string address = "127.0.0.1";
  uint16_t portmap_port = 0;  // 0: a port the system picks
  // Export paths as announced ("/C/" for a USB medium, "/B/" for an SD card).
  std::vector<std::string> exports = {"/C/"};
  // Full path of each file, starting with its export: "/C/PIONEER/rekordbox/export.pdb".
  std::map<std::string, std::string> files;
  std::map<std::string, FakeStamp> stamps;  // by path; a file without one has {}
  FakeNfsFaults faults;
};

class FakeNfs {
 public:
  explicit FakeNfs(FakeNfsOptions options);
  ~FakeNfs();
  FakeNfs(const FakeNfs&) = delete;
  FakeNfs& operator=(const FakeNfs&) = delete;

  const std::string& address() const;
  uint16_t portmap_port() const;
  uint16_t mount_port() const;
  uint16_t nfs_port() const;

  void set_faults(const FakeNfsFaults& faults);
  // A medium changed while the server runs: the file's bytes and stamp (a new path is added
  // with the folders above it), or the exports offered.
  void set_file(const std::string& path, std::string bytes, FakeStamp stamp = {});
  void set_exports(std::vector<std::string> exports);
  // Calls received (every attempt counts) of a program's procedure.
  int calls(uint32_t program, uint32_t procedure) const;
  // Calls received of every program.
  int total_calls() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::thread thread_;
};

}  // namespace tulvex::testing
