#pragma once
// The binding layer over the CPython C API, in one include.
#include "dizidoda/py/args.hpp"
#include "dizidoda/py/buffer.hpp"
#include "dizidoda/py/bulk.hpp"
#include "dizidoda/py/call.hpp"
#include "dizidoda/py/callable.hpp"
#include "dizidoda/py/class.hpp"
#include "dizidoda/py/convert.hpp"
#include "dizidoda/py/error.hpp"
#include "dizidoda/py/limits.hpp"
#include "dizidoda/py/module.hpp"
#include "dizidoda/py/ref.hpp"
