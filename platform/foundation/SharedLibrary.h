#pragma once
// Libraries that only some uses need are opened on first use instead of at the program's start, so a
// program that never uses them never maps them (nor what they pull in).
//
// A user declares a table of the library's functions, typed after the library's own header so the
// compiler still checks every call:
//
//   #define ZQ_FOO_FUNCTIONS(X) X(foo_open) X(foo_close)
//   struct FooFunctions { ZQ_FOO_FUNCTIONS(ZQ_LIBRARY_FUNCTION) };
//   const FooFunctions* foo() {
//       static const FooFunctions* const table = fnd::loadLibrary<FooFunctions>("libfoo.so.1", "reading foo files",
//           [](fnd::SharedLibrary& lib, FooFunctions& f) { ZQ_FOO_FUNCTIONS(ZQ_BIND_LIBRARY_FUNCTION) });
//       return table;
//   }
//
// The table is resolved once (thread-safe) and is null, with one log line naming the library, when the
// library or one of its functions cannot be had. The library and the table stay to the process's end
// (objects that use them may be destroyed after static destructors have run).

#include <memory>
#include <string>

namespace fnd {

class SharedLibrary {
public:
    explicit SharedLibrary(const char* soname);
    ~SharedLibrary();  // closes the library only when it cannot be used
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // Sets `function` to the library's symbol; a missing one leaves it null and fails the library.
    template <class F>
    void bind(F*& function, const char* symbol) {
        function = reinterpret_cast<F*>(find(symbol));
    }
    bool ok() const { return problem_.empty(); }
    // Writes the log line (library, what it was needed for, why it cannot be used).
    void logProblem(const char* purpose) const;

private:
    void* find(const char* symbol);
    std::string soname_;
    void* handle_ = nullptr;
    std::string problem_;
};

template <class Table, class Bind>
const Table* loadLibrary(const char* soname, const char* purpose, Bind bind) {
    SharedLibrary library(soname);
    auto table = std::make_unique<Table>();
    if (library.ok()) bind(library, *table);
    if (library.ok()) return table.release();
    library.logProblem(purpose);
    return nullptr;
}

}  // namespace fnd

#define ZQ_LIBRARY_FUNCTION(name) decltype(&::name) name = nullptr;
#define ZQ_BIND_LIBRARY_FUNCTION(name) lib.bind(f.name, #name);
