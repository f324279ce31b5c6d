// VariantExpression: a list of arithmetic expressions over the fields of a
// VCF record, checked against one header and evaluated per record into one
// double per expression (NaN for a missing value).
//
// Grammar: numbers, + - * / % with the usual levels (left-associative),
// unary + and - on a primary, brackets, and variables: NAME for an INFO
// field (QUAL for the QUAL column), NAME<s> for the FORMAT field of sample s,
// either with an optional [k] for element k of a list-valued field.
// Without a subscript a list-valued field gives the sum of its elements.
//
// An optional allele subset evaluates a multi-allelic record as if it had
// only the listed ALT alleles (ALT numbers from 1): Number=A, R and G fields
// are read through the subset view.
//
// Built once, then evaluated by any number of threads at once.
#pragma once

#include <string>
#include <vector>

#include "readdata/vcf/vcfcache.h"

class VCFHeader;
class VariantContext;

class VariantExpression {
 public:
  class Evaluator {
   public:
    virtual bool evaluate(const VCFCache::Event& event, std::vector<double>& results, const int* alleles,
                          int count) const = 0;
    virtual bool evaluate(const VariantContext& record, std::vector<double>& results, const int* alleles,
                          int count) const = 0;
    virtual ~Evaluator() = default;
  };

  // Parses, translates and checks every text; RuntimeError on the first
  // failure.
  VariantExpression(const VCFHeader* header, const std::vector<std::string>& expressions);
  VariantExpression(const VariantExpression&) = delete;
  VariantExpression& operator=(const VariantExpression&) = delete;
  virtual ~VariantExpression();

  // results is emptied and gets one value per expression, in list order.
  bool evaluate(const VCFCache::Event& event, std::vector<double>& results, const int* alleles = nullptr,
                int count = 0) const {
    return evaluator->evaluate(event, results, alleles, count);
  }
  bool evaluate(const VariantContext& record, std::vector<double>& results, const int* alleles = nullptr,
                int count = 0) const {
    return evaluator->evaluate(record, results, alleles, count);
  }

  Evaluator* evaluator;
};
