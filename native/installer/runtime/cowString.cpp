// The copy-on-write std::string members that the standard exceptions use,
// compiled here (this file is built with _GLIBCXX_USE_CXX11_ABI=0, so
// std::string is that string).
//
// std::runtime_error and its kin keep their message in the old
// copy-on-write string; libstdc++'s exception object calls the seven
// members below. Found nowhere else, they come from libstdc++'s explicit
// instantiation of the whole class, which the linker keeps entire (30 KiB:
// every member that its one unwind table names). Instantiated here, they
// are found before that archive member is looked for, and the link-time
// step drops whatever else of the class nothing calls. The code is
// libstdc++'s own, from its headers.
#include <string>

#if _GLIBCXX_USE_CXX11_ABI
#error "cowString.cpp must be compiled with _GLIBCXX_USE_CXX11_ABI=0"
#endif

template std::string::_Rep* std::string::_Rep::_S_create(size_type, size_type,
                                                         const std::allocator<char>&);
template void std::string::_Rep::_M_destroy(const std::allocator<char>&);
template void std::string::_Rep::_M_dispose(const std::allocator<char>&);
template char* std::string::_Rep::_M_clone(const std::allocator<char>&, size_type);
template char* std::string::_S_construct(size_type, char, const std::allocator<char>&);
template void std::string::swap(std::string&);
template std::string& std::string::assign(const std::string&);
template std::string::size_type std::string::_Rep::_S_empty_rep_storage[];
