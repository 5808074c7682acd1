"""Utilities shared by the platform clients."""
