// A host that loads libTolvane.so at run time (argv[1]) and prints the
// number of the process's threads after the load. With "store" as argv[2]
// it then asks for the process-wide CA-certificate store and prints its size
// and last warning. Exit code 0 when every step worked.
#include <dirent.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "QELCardloftCore/CACertStorage.h"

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
    if (argc != 3)
        return 2;
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 3;
    }
    std::printf("threads %d\n", ThreadCount());
    if (std::strcmp(argv[2], "store") == 0) {
        using Get = Cardloft::Core::CACertStorage::CACertStorage* (*)();
        auto get = reinterpret_cast<Get>(dlsym(library, "_ZN8Cardloft4Core16GetCACertStorageEv"));
        if (!get)
            return 4;
        Cardloft::Core::CACertStorage::CACertStorage* store = get();
        if (!store || get() != store)
            return 5;
        // Size and GetLastWarning are inline: no further symbol is needed.
        std::printf("size %zu warning %d\n", store->Size(), static_cast<int>(store->GetLastWarning()));
    }
    std::fflush(stdout);
    // The library stays loaded: the store is destroyed at exit, as in any
    // host.
    return 0;
}
