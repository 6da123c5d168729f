// The agent parameter record: the run-time settings each host program takes from the
// "&"-joined key=value text on its command line. One record per process, created on
// first use and never freed; tests may build their own.
#pragma once

#include <cstdint>

struct AgentParam {
  int32_t loglevel = 0;
  uint16_t a_port = 7283;
  uint16_t s_port = 7488;
  uint16_t r_port = 9182;
  uint16_t v_port = 7490;
  wchar_t deploy[128] = {};
  bool auth_player = false;
  bool check_lib = false;
  bool qt = false;

  // The process-wide record. No lock: the first call happens on the main thread.
  static AgentParam& GetInstance();

  // Fills the record from `text`: -1 for a null text (nothing changes), else 0. With
  // `reset` every field first returns to its default.
  int32_t Parse(const wchar_t* text, bool reset);

  void Reset();
};
