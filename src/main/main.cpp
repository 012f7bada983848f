// main.cpp - process entry: command line, run modes, exit status.
#include <cstdio>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "main/cli.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    rk::CliParse p = rk::ParseArgs(args);
    switch (p.outcome) {
        case rk::CliParse::Help:
            // Help is a normal exit with usage on stderr and status 0; a parse error prints the
            // message then the usage and exits with 2.
            std::fputs(rk::UsageText().c_str(), stderr);
            return 0;
        case rk::CliParse::Error:
            std::fputs((p.message + "\n" + rk::UsageText()).c_str(), stderr);
            return 2;
        case rk::CliParse::Run:
            break;
    }
    // Checked before run, so -version loads no configuration.
    if (p.args.version) {
        std::printf("ruvo-kavrocommands %s\n", rk::kVersion);
        return 0;
    }
    auto status = rk::run(p.args.config, p.args.web, p.args.once, p.args.dryRun);
    if (!status) {
        // stdout is flushed first so the summary already printed appears ahead of the error text.
        std::fflush(stdout);
        std::fputs(("ошибка: " + rk::consoleText(status.error().text()) + "\n").c_str(), stderr);
        return 1;
    }
    return *status;
}
