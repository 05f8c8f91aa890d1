#pragma once
// The JSON library's class templates for `Json` are compiled once, optimised, in
// json_instances.cpp, and the test programs (built unoptimised) use that copy instead of
// instantiating their own in every file. Two reasons: the JSON code was about a fifth of a test
// file's compile, and the linker keeps the first copy of a template it meets, which was the test
// file's unoptimised one, so the libraries under test then parsed and wrote their large
// messages with unoptimised JSON code. The shared precompiled header of the tests includes this
// file; the member templates (`get<T>`, conversions from other types) are still instantiated
// where they are used.
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// Each class template instance, as one explicit instantiation: a declaration in the tests, the
// definition in json_instances.cpp. The non-const iterator is left out: its conversion from the
// const one does not compile for every member, and an explicit instantiation compiles them all.
#define K4_JSON_INSTANCES(instance)                                                              \
    instance(class nlohmann::basic_json<>)                                                        \
    instance(class std::vector<nlohmann::json>)                                                   \
    instance(class std::map<std::string, nlohmann::json, std::less<>>)                            \
    instance(class nlohmann::detail::iter_impl<const nlohmann::json>)                             \
    instance(class nlohmann::detail::json_ref<nlohmann::json>)                                    \
    instance(class nlohmann::detail::serializer<nlohmann::json>)                                  \
    instance(class nlohmann::detail::output_string_adapter<char, std::string>)                    \
    instance(class nlohmann::detail::json_sax_dom_parser<nlohmann::json>)                         \
    instance(class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>)                \
    instance(class nlohmann::detail::lexer<nlohmann::json,                                        \
                                           nlohmann::detail::iterator_input_adapter<const char*>>) \
    instance(class nlohmann::detail::parser<nlohmann::json,                                       \
                                            nlohmann::detail::iterator_input_adapter<const char*>>) \
    instance(class nlohmann::detail::lexer<                                                       \
             nlohmann::json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>) \
    instance(class nlohmann::detail::parser<                                                      \
             nlohmann::json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>) \
    instance(class nlohmann::detail::lexer<nlohmann::json, nlohmann::detail::input_stream_adapter>) \
    instance(class nlohmann::detail::parser<nlohmann::json, nlohmann::detail::input_stream_adapter>)

#ifndef K4_JSON_INSTANTIATE
#define K4_JSON_EXTERN(...) extern template __VA_ARGS__;
K4_JSON_INSTANCES(K4_JSON_EXTERN)
#undef K4_JSON_EXTERN
#endif
