#pragma once

// The named operations of ZoltManager over their rows. Each checks at compile time that its
// signature fits its row: a data argument exactly where the row takes data.

#include "ZoltManager/Private/ZoltOperations.h"
#include "ZoltManager/ZoltManager.h"

#define ZOLT_OPERATION_WITH_DATA(name)                                                         \
    static_assert(::zolt::operation(#name).takesData(), #name " takes no data");               \
    void ZoltManager::name(std::optional<kavlo::Dictionary> data, ZoltCompletion completion) { \
        perform(::zolt::operation(#name), std::move(data), std::move(completion));             \
    }

#define ZOLT_OPERATION_WITHOUT_DATA(name)                                       \
    static_assert(!::zolt::operation(#name).takesData(), #name " takes data");  \
    void ZoltManager::name(ZoltCompletion completion) {                         \
        perform(::zolt::operation(#name), std::nullopt, std::move(completion)); \
    }
