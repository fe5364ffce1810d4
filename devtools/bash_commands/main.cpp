// Reads one bash command on standard input and prints, as one JSON object, the simple commands the
// security parse finds in it ({"commands": [{"argv", "env", "redirects"}]}) or its refusal
// ({"refused": reason, "code": code}).
//   bash_commands           the security parse of the command on stdin
//   bash_commands --all     every analysis of it (tokens, splits, redirections, suggestions)
#include "utils/bash/bash_report.h"

#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

int main(int argc, char** argv)
{
    const std::string command(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>{});
    const bool all = argc > 1 && std::strcmp(argv[1], "--all") == 0;
    const tallisk::Json out = all ? tallisk::bashAnalysisJson(command) : tallisk::bashCommandsJson(command);
    std::cout << out.dump(-1, ' ', false, tallisk::Json::error_handler_t::replace) << '\n';
    return 0;
}
