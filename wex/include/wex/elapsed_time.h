// A stopwatch: Start, then Stop answers the seconds in between. It measures with the
// monotonic high-resolution counter, or with the system time when there is none.
// Owned by whoever creates it; deleted through the virtual destructor.
#pragma once

#include <cstdint>

class CElapsedTime {
 public:
  virtual ~CElapsedTime() = default;
  virtual void Start() = 0;
  virtual double Stop() = 0;

  // A new stopwatch, to be deleted by the caller.
  static CElapsedTime* Create();
};

class CElapsedTimeW : public CElapsedTime {
 public:
  CElapsedTimeW();
  ~CElapsedTimeW() override = default;
  void Start() override;
  // Seconds since Start, also kept as elapsed().
  double Stop() override;

  double elapsed() const { return elapsed_; }
  bool uses_counter() const { return use_counter_; }

 private:
  uint64_t start_time_ = 0;  // system times, 100 ns units
  uint64_t stop_time_ = 0;
  uint64_t frequency_ = 0;
  uint64_t start_count_ = 0;
  uint64_t stop_count_ = 0;
  uint64_t count_diff_ = 0;
  bool use_counter_ = true;
  double elapsed_ = 0.0;
};
