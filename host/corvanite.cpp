// corvanite: the agent's worker process. It hosts the module: the engine loads
// "<install>/lib/libpelmora_module.so", runs the module until SIGTERM/SIGINT or --duration, and
// stops it cleanly.
//
//   corvanite [--install-dir DIR] [--duration SECONDS]
#include <iostream>

#include <Poco/Exception.h>
#include <Poco/Util/Application.h>

#include "framework/Engine.h"

int main(int argc, char** argv) {
    Framework::Engine engine;
    try {
        engine.init(argc, argv);
    } catch (const Poco::Exception& error) {
        // A bad command line: one line on stderr, as for every start failure.
        std::cerr << "corvanite: " << error.displayText() << std::endl;
        return Poco::Util::Application::EXIT_USAGE;
    }
    return engine.run();
}
