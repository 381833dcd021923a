# Temporary: the page documents are generated from .html files once they exist.
