// Model bundles: model data files whose JSON payload may name the algorithm
// it was made for ("algo_name" / "AlgoName"), carry a model identifier
// ("model_ID" / "StencilID") and stored algorithm parameters ("algo_param" /
// "AlgoParams", one string).
//
// An algorithm that accepts bundles calls applyModelFile at the start of its
// constructor, before it parses its options. The first "--model FILE" or
// "--model=FILE" among its arguments is loaded; every occurrence of the
// option (with its value) is replaced by the stored parameters, so options
// given on the command line after "--model" override stored ones.
//
// A bundle is outside input, so the stored parameters are checked before
// they are spliced in: each must be an option of the algorithm's option set
// that the algorithm lets bundles set (its allow list, by long name), written
// out in full ("--name", "--name=value", "--name value", or the short forms),
// with every required value inside the bundle. Positional arguments, "--",
// unknown or abbreviated options and options not on the allow list (outputs,
// other paths, commands) make the bundle incompatible.
#pragma once

#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/algo/OptionSet.h"

// Applies the bundle named by "--model" in the algorithm's own argument
// group (argv[0] is its name). Without "--model" nothing changes and
// Algo::loadModel is not called. Otherwise sets algo.modelPath,
// algo.modelId and algo.modelParams, hands the payload to algo.loadModel,
// and points *argv at algo.modelArgv (null-terminated) and *argc at its
// count. bundleOptions lists the long names of the options in `options`
// that stored parameters may set; an empty list admits no stored parameters.
//
// Throws InvalidArgument, the message after the algorithm's name:
//   ": Missing model file name"               "--model" is the last argument
//   ": Failed to load from model file F"      the file cannot be loaded
//   ": Incompatible model file F"             another algorithm's bundle, or
//                                             stored parameters it may not set
//   ": Error loading model file F"            loadModel refused the payload
//   ": Error loading model file F: WHAT"      JSON syntax or type error
void applyModelFile(Algo& algo, int* argc, char*** argv, const OptionSet& options,
                    const std::vector<std::string>& bundleOptions);

// Splits a stored parameter text: the separator is the first character when
// its byte value is below 32 (that character is dropped), a space otherwise.
// Empty pieces are kept; an empty text gives one empty piece.
std::vector<std::string> splitModelParams(const std::string& text);

// True when every stored parameter is an option of `options` on the allow
// list, in full, with its required value inside the list (see above).
bool modelParamsAllowed(const std::vector<std::string>& params, const OptionSet& options,
                        const std::vector<std::string>& bundleOptions);

// The kinds of model payload the programs write, told apart by their members:
// "ModelType" (CNVModel, TNModelGB, LGBM), the germline model's SNP_model /
// INDEL_model, the repeat model bundle's repeat_model.
enum class ModelKind { kUnknown, kCopyNumber, kSomatic, kGermline, kLongReadSV, kRepeat };

// The kind of a payload (kUnknown for one that is not a JSON object or that
// none of the above describes).
ModelKind modelPayloadKind(const std::string& payload);

// Throws InvalidArgument "<name>: model file F is a <kind> model, not a
// <wanted kind> model" when the payload is of a known kind other than
// `want`; a payload of unknown kind is left to the caller's own checks.
void requireModelKind(const std::string& name, const std::string& file, const std::string& payload, ModelKind want);

