// Runs a step of the proxy-link library, taking the errors it documents for
// bad input; any other exception escapes and the fuzzer reports it.
#pragma once

#include "vardel_vless/format_error.h"
#include "vardel_vless/vless_errors.h"

template <typename Step>
void withLinkErrors(Step &&step)
{
    try {
        step();
    } catch (const VlessArgumentError &) {
    } catch (const VlessStateError &) {
    } catch (const VlessTypeError &) {
    } catch (const FormatError &) {
    }
}
