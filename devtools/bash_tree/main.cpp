// Prints the syntax tree of one bash command (the first argument, or all of stdin) as an
// S-expression of named nodes with byte spans, the form the differential test compares.
#include "utils/bash/bash_parser.h"

#include <iostream>
#include <iterator>
#include <string>

int main(int argc, char** argv)
{
    std::string source;
    if (argc > 1)
        source = argv[1];
    else
        source.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    const auto tree = tallisk::parseBashSource(source);
    if (!tree) {
        std::cerr << "no tree (budget exceeded or parse failed)\n";
        return 1;
    }
    std::cout << tallisk::toSExpression(tree->root()) << '\n';
    return 0;
}
