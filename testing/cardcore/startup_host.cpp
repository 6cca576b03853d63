// A host that starts the card core, makes a card-change detector (which
// starts the heartbeat thread) and returns from main without
// CardloftCore_Uninitialize. With "watch READER" it also registers the
// reader with the reader watcher, whose thread then runs too. Exit code 0
// when every step worked; std::terminate or a crash at exit shows in the
// status.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "QELCardloftCore/CardChangeDetector.h"
#include "QELCardloftCore/ReaderWatcher.h"
#include "QELCardloftCore/Startup.h"

int main(int argc, char** argv) {
    CardloftCore_Initialize();
    std::unique_ptr<Cardloft::Core::CardChangeDetector> detector = Cardloft::Core::GetCardChangeDetector("0042");
    if (!detector) {
        std::fprintf(stderr, "no detector\n");
        return 2;
    }
    detector->RecordCardChange();
    if (argc == 3 && std::strcmp(argv[1], "watch") == 0) {
        if (!Cardloft::Core::g_readerWatcher.has_value())
            return 3;
        Cardloft::Core::g_readerWatcher->AddChangeHandler(argv[2], Cardloft::Core::ChangeHandler());
        if (!Cardloft::Core::g_readerWatcher->IsThreadAlive())
            return 4;
    }
    // The detector stays alive to the end of main; the core is still
    // started when the process exits.
    std::printf("started\n");
    return 0;
}
