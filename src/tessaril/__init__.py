"""tessaril: native data models declared with a class decorator."""
