#include "platform/env.hpp"
#include "platform/process_info.hpp"
#include "service/cli.hpp"

int main(int argc, char** argv) {
  tovmira::prepare_std_streams();
  tovmira::ignore_sigpipe();
  tovmira::share_one_heap();
  const auto args = tovmira::process_arguments(argc, argv);
  return tovmira::cli_main(args);
}
