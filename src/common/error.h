#pragma once
// Errors are values. An Error is a message with an optional cause; wrapping puts a short
// context in front of the cause's message ("load queue: <cause>") and keeps the cause
// reachable, so callers test for a specific error by identity (Is) rather than by text.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace qvx {

class Error {
public:
    explicit Error(std::string message, std::error_code code = {})
        : node_(std::make_shared<const Node>(Node{std::move(message), code, nullptr})) {}

    // A new error whose message is given in full and whose cause is `cause`.
    Error(std::string message, const Error& cause)
        : node_(std::make_shared<const Node>(Node{std::move(message), {}, cause.node_})) {}

    // "context: <cause message>", the cause kept.
    static Error Wrap(std::string_view context, const Error& cause) {
        std::string msg;
        msg.reserve(context.size() + 2 + cause.message().size());
        msg.append(context).append(": ").append(cause.message());
        return Error(std::move(msg), cause);
    }

    // An error from a system error code: "context: <system text>" with the code kept.
    static Error FromCode(std::string_view context, std::error_code ec) {
        Error base(ec.message(), ec);
        return context.empty() ? base : Wrap(context, base);
    }

    const std::string& message() const noexcept { return node_->message; }
    std::error_code code() const noexcept { return node_->code; }

    // The wrapped error, if any.
    std::optional<Error> cause() const {
        if (!node_->cause) return std::nullopt;
        return Error(node_->cause);
    }

    // True when this error or any error it wraps is `target` (the same object, not the same
    // text). Sentinel errors are made once and compared this way.
    bool Is(const Error& target) const noexcept {
        for (const Node* n = node_.get(); n != nullptr; n = n->cause.get())
            if (n == target.node_.get()) return true;
        return false;
    }

    // The first error code found along the chain, or an empty code.
    std::error_code FindCode() const noexcept {
        for (const Node* n = node_.get(); n != nullptr; n = n->cause.get())
            if (n->code) return n->code;
        return {};
    }

private:
    struct Node {
        std::string message;
        std::error_code code;
        std::shared_ptr<const Node> cause;
    };
    explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
    std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> FailWrap(std::string_view context, const Error& cause) {
    return std::unexpected<Error>(Error::Wrap(context, cause));
}

}  // namespace qvx
