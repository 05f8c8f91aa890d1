// The one optimised copy of the JSON class templates the test programs share (see the header).
#define K4_JSON_INSTANTIATE
#include "json_instances.h"

#define K4_JSON_DEFINE(...) template __VA_ARGS__;
K4_JSON_INSTANCES(K4_JSON_DEFINE)
