// The parameter server imitation: answers the parameter file at its path with whatever
// bytes the test sets; and the producer's side of the file's form (zlib, then scrambled).
#pragma once

#include <zlib.h>

#include <mutex>
#include <string>

#include "param/sys_param.h"
#include "testing/operator/https_imitation.h"

class ParamServer : public testsupport::imitation::HttpsImitation {
 public:
  ~ParamServer() override { Stop(); }
  const char* name() const override { return "param"; }
  void SetFile(std::string bytes) {
    std::lock_guard lock(lock_);
    file_ = std::move(bytes);
  }

 protected:
  void AddRoutes() override {
    Route(Method::kGet, "/vantor/param/krn.param.enc", "param", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(lock_);
      res.set_content(file_, "application/octet-stream");
    });
  }

 private:
  std::mutex lock_;
  std::string file_;
};

// The XML compressed as a zlib stream and scrambled as the manager expects it.
inline std::string MakeParamFile(const std::string& xml, const ScrambleTable& table = kBuiltInScrambleTable) {
  uLongf size = compressBound(static_cast<uLong>(xml.size()));
  std::string bytes(size, '\0');
  compress(reinterpret_cast<Bytef*>(bytes.data()), &size, reinterpret_cast<const Bytef*>(xml.data()),
           static_cast<uLong>(xml.size()));
  bytes.resize(size);
  AMSysParam::Scramble(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size(), table);
  return bytes;
}
