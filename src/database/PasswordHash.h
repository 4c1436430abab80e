// Salted slow password hashes (PBKDF2-HMAC-SHA256). The stored text carries its own parameters:
// "$pbkdf2-sha256$<iterations>$<salt hex>$<key hex>".
#pragma once

#include <string>

namespace PasswordHash
{
// Empty text when the system's random source fails.
std::string Make(const std::string& password, int iterations);
bool Verify(const std::string& password, const std::string& stored);
// True for a text in the stored form (a saved user configuration carries these).
bool IsStored(const std::string& text);
// The iteration count a stored text carries; 0 when it is not in the stored form.
int Iterations(const std::string& stored);
// A fresh random password of the given length (letters and digits); empty on failure.
std::string Generate(size_t length);
} // namespace PasswordHash
