#include "ZoltManager/Models/WSUser.h"

namespace zolt {

WSUser::WSUser(std::optional<std::string> email, std::optional<std::string> password) {
    if (!email || !password) return;
    email_ = std::move(email);
    password_ = std::move(password);
}

kavlo::Dictionary WSUser::dictionary() const {
    kavlo::Dictionary d;
    if (email_) d.emplace("email", *email_);
    if (password_) d.emplace("password", *password_);
    return d;
}

}  // namespace zolt
