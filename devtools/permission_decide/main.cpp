// Reads permission cases as JSON lines on stdin ("mode", "allow", "deny", "ask", "cwd", "home",
// "tool", "input") and prints one line per case: {"decision", "reason", "message"}.

#include "tests/support/permission_stand_in_tools.h"

#include <QtCore/QCoreApplication>

#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::string line;
    int status = 0;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        tallisk::Json out;
        try {
            out = tallisk::test::decidePermissionCase(tallisk::Json::parse(line));
        } catch (const std::exception& e) {
            out = tallisk::Json{{"error", e.what()}};
            status = 1;
        }
        std::cout << out.dump() << std::endl;
    }
    return status;
}
