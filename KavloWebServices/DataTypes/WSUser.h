#pragma once

// The parent account's user: sign-in, sign-up and password input; inside organizations and sessions in answers.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSUser : public WSDataType {
public:
    static constexpr const char* kClassName = "WSUser";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject userAccountId() const { return get("userAccountId"); }
    void setUserAccountId(WSObject value) { set("userAccountId", std::move(value)); }
    WSObject userName() const { return get("userName"); }
    void setUserName(WSObject value) { set("userName", std::move(value)); }
    WSObject qrCode() const { return get("qrCode"); }
    void setQrCode(WSObject value) { set("qrCode", std::move(value)); }
    WSObject inviteCode() const { return get("inviteCode"); }
    void setInviteCode(WSObject value) { set("inviteCode", std::move(value)); }
    WSObject userStatus() const { return get("userStatus"); }
    void setUserStatus(WSObject value) { set("userStatus", std::move(value)); }
    WSObject migrationStatus() const { return get("migrationStatus"); }
    void setMigrationStatus(WSObject value) { set("migrationStatus", std::move(value)); }
    WSObject contactNumber() const { return get("contactNumber"); }
    void setContactNumber(WSObject value) { set("contactNumber", std::move(value)); }
    WSObject thumbnail() const { return get("thumbnail"); }
    void setThumbnail(WSObject value) { set("thumbnail", std::move(value)); }
    WSObject Role() const { return get("Role"); }
    void setRole(WSObject value) { set("Role", std::move(value)); }
    WSObject email() const { return get("email"); }
    void setEmail(WSObject value) { set("email", std::move(value)); }
    WSObject currentPassword() const { return get("currentPassword"); }
    void setCurrentPassword(WSObject value) { set("currentPassword", std::move(value)); }
    WSObject password() const { return get("password"); }
    void setPassword(WSObject value) { set("password", std::move(value)); }
    WSObject confirmPassword() const { return get("confirmPassword"); }
    void setConfirmPassword(WSObject value) { set("confirmPassword", std::move(value)); }
    WSObject acceptTerms() const { return get("acceptTerms"); }
    void setAcceptTerms(WSObject value) { set("acceptTerms", std::move(value)); }
    WSObject mode() const { return get("mode"); }
    void setMode(WSObject value) { set("mode", std::move(value)); }
    WSObject selfUUID() const { return get("selfUUID"); }
    void setSelfUUID(WSObject value) { set("selfUUID", std::move(value)); }
    WSObject ManagedUsers() const { return get("ManagedUsers"); }
    void setManagedUsers(WSObject value) { set("ManagedUsers", std::move(value)); }
    WSObject timezone() const { return get("timezone"); }
    void setTimezone(WSObject value) { set("timezone", std::move(value)); }
};

}  // namespace kws
