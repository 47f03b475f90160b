// The `kolvex` program: the parser tree bound to its handlers.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "kolvex/core/fs.h"
#include "kolvex/core/last_resort.h"
#include "kolvex/repoctl/cli/commands.h"
#include "kolvex/repoctl/pipeline/scip_indexers.h"

namespace kolvex::cli {
namespace {

std::vector<std::string> language_choices() {
  std::vector<std::string> languages;
  for (const auto& [language, command] : pipeline::indexer_by_language()) languages.push_back(language);
  std::sort(languages.begin(), languages.end());
  return languages;
}

// Every command ends within a second of Ctrl+C, SIGTERM or SIGHUP, whatever a
// thread of its is stuck in: a run in third-party code, a look at the data
// directory on a mount that stopped answering, a wait for a registry that
// another program keeps locked.
template <int (*Command)(const Namespace&)>
int with_last_resort(const Namespace& args) {
  core::arm_last_resort();
  return Command(args);
}

}  // namespace

namespace detail {

void flush_stdout() {
  errno = 0;
  std::cout.flush();
  if (std::cout) return;
  const int error = errno != 0 ? errno : EIO;
  std::cout.clear();
  throw core::OsError(std::string("failed to write to standard output: ") + std::strerror(error), error);
}

core::Diagnostics& standard_error() {
  static core::StreamDiagnostics sink(std::cerr);
  return sink;
}

}  // namespace detail

Handlers default_handlers() {
  return {
      .index = with_last_resort<cmd_index>,
      .list = with_last_resort<cmd_list>,
      .status = with_last_resort<cmd_status>,
      .reindex = with_last_resort<cmd_reindex>,
      .forget = with_last_resort<cmd_forget>,
      .watch = with_last_resort<cmd_watch>,
  };
}

int kolvex_main(const std::vector<std::string>& args) {
  return run_main(args, default_handlers(), language_choices());
}

}  // namespace kolvex::cli
