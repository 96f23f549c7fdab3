"""A short tour of what dizidoda does today."""
import dizidoda as od

print("dizidoda: the native module is loaded.")
print("registered:", ", ".join(getattr(od._native, "__all__", [])) or "(nothing yet)")
