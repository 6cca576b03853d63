// A host that loads libTolvane.so at run time (argv[1]), makes a card-change
// detector (which starts the heartbeat thread), deletes it and unloads the
// library without CardloftCore_Uninitialize, then exits normally. Prints the
// number of the process's threads before and after the unload. Exit code 0
// when every step worked; a crash or std::terminate shows in the status.
#include <dirent.h>
#include <dlfcn.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "QELCardloftCore/CardChangeDetector.h"

namespace {

int ThreadCount() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir))
            count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 3;
    }
    using Init = void (*)();
    using Get = std::unique_ptr<Cardloft::Core::CardChangeDetector> (*)(const std::string&);
    auto init = reinterpret_cast<Init>(dlsym(library, "_ZN8Cardloft4Core22InitChangeCommunicatorEv"));
    auto get = reinterpret_cast<Get>(dlsym(
        library, "_ZN8Cardloft4Core21GetCardChangeDetectorERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"));
    if (!init || !get)
        return 4;
    const int before = ThreadCount();
    init();
    {
        std::unique_ptr<Cardloft::Core::CardChangeDetector> detector = get("0042");
        if (!detector)
            return 5;
        detector->RecordCardChange();
        if (detector->HasCardChanged())
            return 6;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int running = ThreadCount();
    if (dlclose(library) != 0)
        return 7;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::printf("%d %d %d\n", before, running, ThreadCount());
    return 0;
}
