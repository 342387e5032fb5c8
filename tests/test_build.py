"""Which build the suite is testing.

`make test-portable` runs the whole suite against the build without SIMD and
sets VORNIDE_EXPECT_PORTABLE=1; this makes sure that it really got that build
(and that the ordinary build really has its vector kernels), instead of
quietly testing the same code twice."""

import os
import platform

import pytest

from vornide import _testing

PORTABLE = os.environ.get("VORNIDE_EXPECT_PORTABLE") == "1"


def test_simd_features_match_the_build():
    features = _testing.simd_features()
    if PORTABLE:
        assert features == ()
        assert not hasattr(_testing, "escape_sse2")
        assert not hasattr(_testing, "escape_neon")
        assert _testing.parser_kernels() == ["scalar"]
    elif platform.machine() in ("x86_64", "AMD64"):
        assert "sse2" in features and "avx2" in features
        assert hasattr(_testing, "escape_sse2")
    elif platform.machine() in ("aarch64", "arm64"):
        # NEON is part of every aarch64 processor: the kernel is always chosen.
        assert features == ("neon",)
        assert hasattr(_testing, "escape_neon")
        assert _testing.parser_kernels() == ["scalar", "neon"]
    else:
        pytest.skip(f"no vector kernels expected on {platform.machine()}")
