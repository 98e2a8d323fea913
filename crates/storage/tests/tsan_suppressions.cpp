// The Debian RocksDB library is not built with ThreadSanitizer: its atomics and
// locks are invisible to the sanitizer, so what it does across its own threads
// looks racy. Two kinds of report are dropped:
// - stacks that run through RocksDB (or the LZ4 it calls);
// - the std::string growth functions: RocksDB's group commit lets the leading writer
//   append the batches of the threads queued behind it (each a std::string)
//   and reuse them, ordered by RocksDB's own atomics. Those copies run inside
//   libstdc++, called from RocksDB, and neither library's frames are recorded,
//   so only the string member function is left to match.
// Our shared state (overlay maps, cache entries, generation) is not std::string
// data, so races on it stay fully checked.

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
    return "race:librocksdb.so\n"
           "race:liblz4.so\n"
           "race:std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >::_M_append\n"
           "race:std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >::_M_mutate\n"
           "race:std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >::_M_replace_aux\n";
}
#endif
