"""The zelvo test-automation framework (the part of it that this distribution provides)."""
