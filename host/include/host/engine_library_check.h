// The start-up check of a host program's engine library, when its parameters ask for
// one (check_lib): a library whose signature is refused stops the program.
#pragma once

#include <string>
#include <string_view>

// The path by which the loader mapped the library whose file name is `file_name` (or a
// versioned "<file_name>.N"), as the check must look at the code that runs; empty when
// none is mapped.
std::string LoadedLibraryPath(std::string_view file_name);

// False when the library at `path` is refused, after the error box
// "Corrupted or invalid file[<result>]\n[<path>]". No library (an empty path: "error:no
// module") and a path longer than 1023 bytes ("error:insufficient buffer") are noted on
// standard error and pass, as the program then runs without that library.
bool CheckEngineLibrarySigner(const std::string& path);
