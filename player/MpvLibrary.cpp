#include "player/MpvLibrary.h"

#include <atomic>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<MpvLibrary*> gMpv = nullptr;
constexpr const char* kMpvName = "libmpv.so.2";

// The libraries a shared object names as needed (DT_NEEDED), read from its
// file; none when it is not a 64-bit ELF file this code understands.
std::vector<std::string> neededBy(const std::string& path) {
    std::vector<std::string> names;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return names;
    struct stat st {};
    void* map = ::fstat(fd, &st) == 0 && st.st_size > 0
                    ? ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0)
                    : MAP_FAILED;
    ::close(fd);
    if (map == MAP_FAILED) return names;
    const auto* base = static_cast<const char*>(map);
    const auto size = uint64_t(st.st_size);
    const auto within = [size](uint64_t off, uint64_t len) { return off <= size && len <= size - off; };
    const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(base);
    if (within(0, sizeof(Elf64_Ehdr)) && std::memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 &&
        eh->e_ident[EI_CLASS] == ELFCLASS64 &&
        within(eh->e_phoff, uint64_t(eh->e_phnum) * sizeof(Elf64_Phdr))) {
        const auto* ph = reinterpret_cast<const Elf64_Phdr*>(base + eh->e_phoff);
        const auto fileOffset = [&](uint64_t addr) -> uint64_t {
            for (int i = 0; i < eh->e_phnum; ++i)
                if (ph[i].p_type == PT_LOAD && addr >= ph[i].p_vaddr &&
                    addr - ph[i].p_vaddr < ph[i].p_filesz)
                    return addr - ph[i].p_vaddr + ph[i].p_offset;
            return UINT64_MAX;
        };
        for (int i = 0; i < eh->e_phnum; ++i) {
            if (ph[i].p_type != PT_DYNAMIC || !within(ph[i].p_offset, ph[i].p_filesz)) continue;
            const auto* dyn = reinterpret_cast<const Elf64_Dyn*>(base + ph[i].p_offset);
            const size_t count = ph[i].p_filesz / sizeof(Elf64_Dyn);
            uint64_t strtab = UINT64_MAX;
            for (size_t k = 0; k < count && dyn[k].d_tag != DT_NULL; ++k)
                if (dyn[k].d_tag == DT_STRTAB) strtab = fileOffset(dyn[k].d_un.d_ptr);
            for (size_t k = 0; strtab < size && k < count && dyn[k].d_tag != DT_NULL; ++k) {
                if (dyn[k].d_tag != DT_NEEDED || dyn[k].d_un.d_val >= size - strtab) continue;
                const char* name = base + strtab + dyn[k].d_un.d_val;
                names.emplace_back(name, ::strnlen(name, size - strtab - dyn[k].d_un.d_val));
            }
        }
    }
    ::munmap(map, size_t(st.st_size));
    return names;
}

// The folders the loader takes this process's system libraries from: libc's
// own, and its twin under /usr (or outside it).
std::vector<std::string> libraryFolders() {
    Dl_info info{};
    if (!::dladdr(reinterpret_cast<void*>(&::strlen), &info) || !info.dli_fname) return {};
    const std::string libc = info.dli_fname;
    const std::string folder = libc.substr(0, libc.rfind('/'));
    if (folder.rfind("/usr/", 0) == 0) return {folder, folder.substr(4)};
    return {folder, "/usr" + folder};
}

// Dependencies before their dependents, each once.
void orderNeeded(const std::string& name, const std::vector<std::string>& folders,
                 std::set<std::string>& seen, std::vector<std::string>& order) {
    if (!seen.insert(name).second) return;
    for (const std::string& folder : folders) {
        const std::string path = folder + '/' + name;
        if (::access(path.c_str(), R_OK) != 0) continue;
        for (const std::string& needed : neededBy(path)) orderNeeded(needed, folders, seen, order);
        order.push_back(name);
        return;
    }
}

// The load and the process's end exclude each other: libraries opened while
// exit() runs the destructors of those opened before start on torn-down ones
// (GLib's type system set up twice aborts the process; a library's
// thread-specific data outlives its key). Never destroyed: a thread may still
// wait for it when the statics go.
struct LoadGate {
    std::mutex mutex;
    bool closed = false;
};

LoadGate& loadGate() {
    static auto* gate = new LoadGate;
    return *gate;
}

// For an exit that did not close the gate first: later than the destructors
// registered by the libraries opened so far, but before their own finalizers.
struct CloseLoadGateAtExit {
    ~CloseLoadGateAtExit() { closeMpvLoading(); }
} closeLoadGateAtExit;

// libmpv's ~220 libraries opened one at a time, dependencies first: a single
// dlopen of libmpv holds the loader's lock for 100-200 ms, and any other
// thread that needs the loader (the window loading a plugin, an exception
// unwinding) waits that long; one at a time it waits 4 ms at most, and the
// whole takes about half as long (each library's symbols are looked up
// among its own dependencies, not among all of libmpv's).
void loadDependenciesOneByOne() {
    std::set<std::string> seen;
    std::vector<std::string> order;
    orderNeeded(kMpvName, libraryFolders(), seen, order);
    if (!order.empty()) order.pop_back(); // libmpv itself
    // Kept for the life of the process, as libmpv keeps them. One that does
    // not open alone is opened with libmpv.
    for (const std::string& name : order) ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
}

} // namespace

void closeMpvLoading() {
    std::lock_guard lock(loadGate().mutex);
    loadGate().closed = true;
}

const MpvLibrary& mpvLib() {
    return *gMpv;
}

QString loadMpvLibrary() {
    std::lock_guard lock(loadGate().mutex);
    if (gMpv) return {};
    if (loadGate().closed) return QStringLiteral("программа завершается.");
    loadDependenciesOneByOne();
    void* handle = dlopen(kMpvName, RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return QStringLiteral("не загружается звуковой движок libmpv (libmpv.so.2): %1.")
            .arg(QString::fromLocal8Bit(dlerror()));
    auto table = std::make_unique<MpvLibrary>();
    bool complete = true;
    auto bind = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, name));
        complete = complete && fn;
    };
    bind(table->command, "mpv_command");
    bind(table->command_async, "mpv_command_async");
    bind(table->create, "mpv_create");
    bind(table->error_string, "mpv_error_string");
    bind(table->free, "mpv_free");
    bind(table->get_property, "mpv_get_property");
    bind(table->get_property_async, "mpv_get_property_async");
    bind(table->get_property_string, "mpv_get_property_string");
    bind(table->hook_add, "mpv_hook_add");
    bind(table->hook_continue, "mpv_hook_continue");
    bind(table->initialize, "mpv_initialize");
    bind(table->observe_property, "mpv_observe_property");
    bind(table->request_log_messages, "mpv_request_log_messages");
    bind(table->set_option_string, "mpv_set_option_string");
    bind(table->set_property_string, "mpv_set_property_string");
    bind(table->set_property_async, "mpv_set_property_async");
    bind(table->set_wakeup_callback, "mpv_set_wakeup_callback");
    bind(table->stream_cb_add_ro, "mpv_stream_cb_add_ro");
    bind(table->terminate_destroy, "mpv_terminate_destroy");
    bind(table->wait_event, "mpv_wait_event");
    if (!complete) {
        dlclose(handle);
        return QStringLiteral("в установленной libmpv.so.2 нет нужных программе функций.");
    }
    gMpv = table.release();
    return {};
}

