// corvanite: the agent's worker process. It hosts the module: the engine loads
// "<install>/lib/libpelmora_module.so", runs the module until SIGTERM, SIGINT or SIGHUP (or
// --duration), and stops it cleanly.
//
//   corvanite [--install-dir DIR] [--duration SECONDS]
//   corvanite --help
#include <iostream>
#include <string>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/Util/Application.h>
#include <Poco/Util/HelpFormatter.h>
#include <Poco/Util/Option.h>
#include <Poco/Util/OptionSet.h>

#include "framework/Engine.h"

namespace {

// The engine with the program's own --help: the usage on stdout and exit 0, whatever else the
// command line holds, and nothing started.
class Worker : public Framework::Engine {
protected:
    void defineOptions(Poco::Util::OptionSet& options) override {
        Framework::Engine::defineOptions(options);
        options.addOption(Poco::Util::Option("help", "h", "print this usage and exit").required(false).repeatable(false));
    }

    void handleOption(const std::string& name, const std::string& value) override {
        Framework::Engine::handleOption(name, value);
        if (name == "help") {
            m_help = true;
            stopOptionsProcessing();
        }
    }

    int main(const std::vector<std::string>& args) override {
        if (!m_help) return Framework::Engine::main(args);
        Poco::Util::HelpFormatter help(options());
        help.setCommand(commandName());
        help.setUsage("[--install-dir DIR] [--duration SECONDS]");
        help.setHeader("The agent's worker: hosts the module of the installation until SIGTERM, SIGINT or SIGHUP.");
        help.setUnixStyle(true);
        help.format(std::cout);
        return EXIT_OK;
    }

private:
    bool m_help = false;
};

}  // namespace

int main(int argc, char** argv) {
    Worker worker;
    try {
        worker.init(argc, argv);
    } catch (const Poco::Exception& error) {
        // A bad command line: one line on stderr, as for every start failure.
        std::cerr << "corvanite: " << error.displayText() << std::endl;
        return Poco::Util::Application::EXIT_USAGE;
    }
    return worker.run();
}
