#pragma once

// The SQL syntax front: tokens, syntax tree, parser, printer and walks.

#include "tarvik-sql/ast.hpp"
#include "tarvik-sql/parser.hpp"
#include "tarvik-sql/printer.hpp"
#include "tarvik-sql/tokens.hpp"
#include "tarvik-sql/walk.hpp"
