// swarm_table: the one table of both swarm benches. Reads their output (the files named,
// or standard input) and prints every "swarm-row" line as a row, in the order read.
//   swarm_table [output file ...]
// Exits 1 when no row was found.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "swarm_table.h"

namespace {

void ReadRows(std::istream& in, std::vector<swarm_table::Row>& rows) {
  for (std::string line; std::getline(in, line);) {
    if (auto row = swarm_table::ParseRowLine(line)) rows.push_back(*row);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<swarm_table::Row> rows;
  if (argc < 2) ReadRows(std::cin, rows);
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i]);
    if (!in) {
      std::fprintf(stderr, "swarm_table: cannot read %s\n", argv[i]);
      return 2;
    }
    ReadRows(in, rows);
  }
  if (rows.empty()) {
    std::fprintf(stderr, "swarm_table: no swarm-row line\n");
    return 1;
  }
  swarm_table::PrintTable(stdout, rows);
  return 0;
}
